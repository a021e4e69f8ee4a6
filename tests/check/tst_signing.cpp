#include "artifactindex.h"
#include "artifactmaker.h"
#include "dialogscript.h"
#include "expectedreports.h"
#include "filehash.h"
#include "manifest.h"
#include "privatefolder.h"
#include "releasepublisher.h"
#include "releasesigner.h"
#include "serialstore.h"
#include "signatureverifier.h"
#include "syntheticexecutable.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "updatedescription.h"
#include "updatedriver.h"
#include "updatersandbox.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sstream>

class SigningTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void verifier_data();
    void verifier();
    void signedSiteUpdates();
    void badSignatureStopsTheUpdate_data();
    void badSignatureStopsTheUpdate();
    void badSignatureOffersRetryInWindowMode();
    void withoutKeyNoSignatureIsRequested();
    void unusableKeyIsReportedFirst_data();
    void unusableKeyIsReportedFirst();
    void artifactsBetweenClientsAndSites_data();
    void artifactsBetweenClientsAndSites();
    void attacksOnASignedSite_data();
    void attacksOnASignedSite();
    void canonicalSiteUrl_data();
    void canonicalSiteUrl();

private:
    void serveSite(const QByteArray &prefix = "/up/") { m_server->serveSite(m_site->path(), prefix); }
    QByteArray publicKey(const QString &name) const { return readTestFile(m_keys.filePath(name + QStringLiteral(".pub"))).trimmed(); }
    void configure(const QByteArray &key);
    void verifyUntouched() const;

    QTemporaryDir m_keys;
    QTemporaryDir *m_site = nullptr;
    TestHttpServer *m_server = nullptr;
    UpdaterSandbox *m_sandbox = nullptr;
};

void SigningTest::initTestCase()
{
    QString error;
    QVERIFY2(ReleaseSigner::generateKeys(m_keys.filePath(QStringLiteral("release.pem")),
                                         m_keys.filePath(QStringLiteral("release.pub")), &error), qPrintable(error));
    QVERIFY(ReleaseSigner::generateKeys(m_keys.filePath(QStringLiteral("other.pem")),
                                        m_keys.filePath(QStringLiteral("other.pub")), &error));
}

void SigningTest::init()
{
    m_site = new QTemporaryDir;
    m_server = new TestHttpServer;
    m_sandbox = new UpdaterSandbox;
    QVERIFY(m_sandbox->isValid());
    m_sandbox->installHost(QStringLiteral("Host.exe"));
    m_sandbox->writeFile(QStringLiteral("a.dll"), "old a");

    QTemporaryDir release;
    QVERIFY(writeTestFile(release.filePath(QStringLiteral("a.dll")), "new a"));
    QVERIFY(writeTestFile(release.filePath(QStringLiteral("sub/b.dll")), "new b"));
    ReleaseSigner signer(m_keys.filePath(QStringLiteral("release.pem")));
    QVERIFY(signer.isValid());
    ReleasePublisher::Options options;
    options.releaseDir = release.path();
    options.siteDir = m_site->path();
    options.version = QStringLiteral("2.0");
    options.signer = &signer;
    ReleasePublisher publisher(options);
    QVERIFY2(publisher.publish(), qPrintable(publisher.errors().join(QLatin1Char('\n'))));
}

void SigningTest::cleanup()
{
    delete m_sandbox;
    delete m_server;
    delete m_site;
}

void SigningTest::configure(const QByteArray &key)
{
    m_sandbox->writeConfig({{"URL", m_server->url(QStringLiteral("/up/"))}, {"PublicKey", QString::fromLatin1(key)},
                            {"DownLoadUrl", "http://example.invalid/"}});
}

void SigningTest::verifyUntouched() const
{
    QCOMPARE(m_sandbox->readFile(QStringLiteral("a.dll")), QByteArray("old a"));
    QVERIFY(!QFileInfo::exists(m_sandbox->path(QStringLiteral("sub/b.dll"))));
    QVERIFY(!QFileInfo::exists(m_sandbox->path(QStringLiteral("a.dll.old"))));
    QVERIFY(!QFileInfo::exists(m_sandbox->path(QStringLiteral("update_md5.info"))));
    for (const QByteArray &path : m_server->requestPaths())
        QVERIFY2(!path.endsWith(".dll"), path.constData());
}

void SigningTest::verifier_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::newRow("signed data") << "release" << QByteArray("[Version]\nFolder=2.0\n") << true;
    QTest::newRow("one byte more") << "release" << QByteArray("[Version]\nFolder=2.0\n\n") << false;
    QTest::newRow("another key") << "other" << QByteArray("[Version]\nFolder=2.0\n") << false;
}

void SigningTest::verifier()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    const QByteArray signature = ReleaseSigner(m_keys.filePath(QStringLiteral("release.pem"))).sign("[Version]\nFolder=2.0\n");
    SignatureVerifier verifier(publicKey(key));
    QVERIFY(verifier.isValid());
    QCOMPARE(verifier.verify(data, signature), valid);
    QVERIFY(!verifier.verify(data, signature.left(20)));
    QVERIFY(!verifier.verify(data, QByteArray()));
}

void SigningTest::signedSiteUpdates()
{
    serveSite();
    configure(publicKey(QStringLiteral("release")));
    const UpdaterSandbox::Result result = m_sandbox->run({"console"});
    QCOMPARE(result.output, updateDueReport);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(m_sandbox->readFile(QStringLiteral("a.dll")), QByteArray("new a"));
    QCOMPARE(m_sandbox->readFile(QStringLiteral("sub/b.dll")), QByteArray("new b"));
    QCOMPARE(m_server->requestPaths().mid(0, 4),
             (QList<QByteArray>{"/up//update.ini", "/up//update.ini.sig", "/up/2.0//md5.txt", "/up/2.0//md5.txt.sig"}));
    QCOMPARE(m_sandbox->hostStarts().size(), 1);
}

void SigningTest::badSignatureStopsTheUpdate_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("configuredKey");
    QTest::addColumn<QString>("message");
    QTest::newRow("md5.txt changed after signing") << "append:2.0/md5.txt" << "release" << "更新列表文件签名无效";
    QTest::newRow("md5.txt.sig missing") << "remove:2.0/md5.txt.sig" << "release" << "更新列表文件签名无效";
    QTest::newRow("update.ini changed after signing") << "append:update.ini" << "release" << "升级描述文件签名无效";
    QTest::newRow("update.ini.sig missing") << "remove:update.ini.sig" << "release" << "升级描述文件签名无效";
    QTest::newRow("signed by another key") << "" << "other" << "升级描述文件签名无效";
}

void SigningTest::badSignatureStopsTheUpdate()
{
    QFETCH(QString, change);
    QFETCH(QString, configuredKey);
    QFETCH(QString, message);
    const QString file = m_site->filePath(change.section(QLatin1Char(':'), 1));
    if (change.startsWith(QLatin1String("append:")))
        QVERIFY(writeTestFile(file, readTestFile(file) + "0123456789abcdef0123456789abcdef\t0100000000000000\tevil.exe\n"));
    else if (change.startsWith(QLatin1String("remove:")))
        QVERIFY(QFile::remove(file));
    serveSite();
    configure(publicKey(configuredKey));

    const UpdaterSandbox::Result result = m_sandbox->run({"console"});
    QCOMPARE(QString::fromUtf8(result.output), QString::fromUtf8(failureReport(message)));
    QCOMPARE(result.exitCode, 1);
    verifyUntouched();
}

void SigningTest::badSignatureOffersRetryInWindowMode()
{
    QVERIFY(QFile::remove(m_site->filePath(QStringLiteral("2.0/md5.txt.sig"))));
    serveSite();
    configure(publicKey(QStringLiteral("release")));
    DialogScript script({&DialogScript::accept, &DialogScript::pressEscape});
    std::ostringstream reports;
    UpdateDriver driver(m_sandbox->updaterPath(), QString(), reports);
    QCOMPARE(driver.run(), 1);
    const QString shown = QStringLiteral("CUpdateError|更新失败|更新列表文件签名无效|retry,download");
    QCOMPARE(script.shown(), QStringList({shown, shown}));
    QCOMPARE(m_server->requestPaths().count("/up//update.ini"), 2);
    verifyUntouched();
    QCOMPARE(m_sandbox->hostStarts().size(), 1);
}

void SigningTest::withoutKeyNoSignatureIsRequested()
{
    serveSite();
    configure(QByteArray());
    QCOMPARE(m_sandbox->run({"console"}).exitCode, 0);
    QCOMPARE(m_sandbox->readFile(QStringLiteral("a.dll")), QByteArray("new a"));
    for (const QByteArray &path : m_server->requestPaths())
        QVERIFY2(!path.endsWith(".sig"), path.constData());
    QCOMPARE(m_sandbox->hostStarts().size(), 1);
}

void SigningTest::unusableKeyIsReportedFirst_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("not base64") << QByteArray("not a key!");
    QTest::newRow("31 bytes") << QByteArray(31, 'k').toBase64();
    QTest::newRow("a signature, not a key") << QByteArray(64, 's').toBase64();
}

void SigningTest::unusableKeyIsReportedFirst()
{
    QFETCH(QByteArray, key);
    serveSite();
    configure(key);
    const UpdaterSandbox::Result result = m_sandbox->run({"console"});
    QCOMPARE(QString::fromUtf8(result.output), QString::fromUtf8(failureReport(QStringLiteral("升级公钥不合法:") + QString::fromLatin1(key))));
    QCOMPARE(result.exitCode, 1);
    QVERIFY(m_server->requests().isEmpty());
    verifyUntouched();
}

void SigningTest::artifactsBetweenClientsAndSites_data()
{
    QTest::addColumn<bool>("signedSite");
    QTest::addColumn<bool>("siteHasArtifacts");     // published with them, or with --no-delta as sites were before
    QTest::addColumn<bool>("clientWantsArtifacts"); // false: Delta=off, a client that knows nothing of them
    QTest::addColumn<bool>("indexSignatureRemoved");
    QTest::addColumn<bool>("patched");               // big.bin came as a patch, not whole
    QTest::newRow("new client, new site") << false << true << true << false << true;
    QTest::newRow("new client, old site") << false << false << true << false << false;
    QTest::newRow("old client, new site") << false << true << false << false << false;
    QTest::newRow("signed site, signed index") << true << true << true << false << true;
    QTest::newRow("signed site, unsigned index") << true << true << true << true << false;
}

void SigningTest::artifactsBetweenClientsAndSites()
{
    QFETCH(bool, signedSite);
    QFETCH(bool, siteHasArtifacts);
    QFETCH(bool, clientWantsArtifacts);
    QFETCH(bool, indexSignatureRemoved);
    QFETCH(bool, patched);

    // Version 1.0 holds big.bin; 2.0 changes a few bytes of it, so a patch from 1.0 is small.
    const QByteArray big = numberedLines(300000, "of a text that compresses and patches well");
    QByteArray big2 = big;
    big2.replace(150000, 7, "CHANGED");
    QVERIFY(QDir(m_site->path()).removeRecursively() && QDir().mkpath(m_site->path()));
    ReleaseSigner signer(m_keys.filePath(QStringLiteral("release.pem")));
    for (const QString &version : {QStringLiteral("1.0"), QStringLiteral("2.0")}) {
        QTemporaryDir release;
        QVERIFY(writeTestFile(release.filePath(QStringLiteral("big.bin")), version == QLatin1String("1.0") ? big : big2));
        QVERIFY(writeTestFile(release.filePath(QStringLiteral("a.dll")), "new a"));
        ReleasePublisher::Options options;
        options.releaseDir = release.path();
        options.siteDir = m_site->path();
        options.version = version;
        options.signer = signedSite ? &signer : nullptr;
        options.artifacts = siteHasArtifacts;
        ReleasePublisher publisher(options);
        QVERIFY2(publisher.publish(), qPrintable(publisher.errors().join(QLatin1Char('\n'))));
    }
    if (indexSignatureRemoved)
        QVERIFY(QFile::remove(m_site->filePath(QStringLiteral("2.0/.artifacts/index.sig"))));
    serveSite();
    m_sandbox->writeFile(QStringLiteral("big.bin"), big);
    m_sandbox->writeConfig({{"URL", m_server->url(QStringLiteral("/up/"))},
                            {"PublicKey", signedSite ? QString::fromLatin1(publicKey(QStringLiteral("release"))) : QString()},
                            {"Delta", clientWantsArtifacts ? QStringLiteral("on") : QStringLiteral("off")}});

    const UpdaterSandbox::Result result = m_sandbox->run({"console"});
    QCOMPARE(result.output, updateDueReport);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(m_sandbox->readFile(QStringLiteral("big.bin")), big2);
    QCOMPARE(m_sandbox->readFile(QStringLiteral("a.dll")), QByteArray("new a"));
    const QList<QByteArray> requests = m_server->requestPaths();
    QCOMPARE(requests.contains("/up/2.0/.artifacts/index"), clientWantsArtifacts);
    QCOMPARE(requests.contains("/up/2.0/big.bin"), !patched);
    QCOMPARE(std::count_if(requests.cbegin(), requests.cend(), [](const QByteArray &path) { return path.endsWith(".patch"); }),
             patched ? 1 : 0);
    QCOMPARE(m_sandbox->hostStarts().size(), 1);
}

void SigningTest::attacksOnASignedSite_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("message");   // empty: the update is accepted and installed
    QTest::newRow("replay of an older update.ini") << "replay" << "升级描述文件版本回退";
    QTest::newRow("fresh update.ini, older signed md5.txt and files") << "older manifest" << "更新列表文件签名无效";
    QTest::newRow("expired") << "expired" << "升级描述文件已过期";
    QTest::newRow("expired a minute ago: the clock's slack") << "just expired" << QString();
    QTest::newRow("re-signed by an unknown key") << "unknown key" << "升级描述文件签名无效";
    QTest::newRow("signed by the second of two keys") << "second key" << QString();
    QTest::newRow("site without serials") << "no serials" << QString();
    QTest::newRow("serial removed after it was seen") << "serial removed" << "升级描述文件版本回退";
    QTest::newRow("stored serial damaged") << "store damaged" << QString();
    QTest::newRow("stored serial replaced by a link") << "store is a link" << QString();
    // The same site spelt another way in system.cfg, or its store grown odd: the replay is still one.
    QTest::newRow("replay, URL with a trailing //") << "replay respelt:{url}/" << "升级描述文件版本回退";
    QTest::newRow("replay, URL with an upper-case scheme") << "replay respelt:HTTP:{rest}" << "升级描述文件版本回退";
    QTest::newRow("replay, URL with %2E/") << "replay respelt:{url}%2E/" << "升级描述文件版本回退";
    QTest::newRow("replay, URL with ./ and ../") << "replay respelt:{url}./v/../" << "升级描述文件版本回退";
    QTest::newRow("replay, URL with an empty @") << "replay respelt:http://@{authority}/up/" << "升级描述文件版本回退";
    QTest::newRow("replay, URL with a user name") << "replay respelt:http://user@{authority}/up/" << "升级描述文件版本回退";
    QTest::newRow("replay, URL with a rotated password") << "replay rotated respelt:http://user:new@{authority}/up/" << "升级描述文件版本回退";
    QTest::newRow("replay, store with a password and a trailing dot") << "replay store:password" << "升级描述文件版本回退";
    QTest::newRow("replay, store over its bound") << "replay store:oversized" << "升级描述文件版本回退";
    QTest::newRow("replay, store with CR LF") << "replay store:crlf" << "升级描述文件版本回退";
    QTest::newRow("replay, store repeats the site lower") << "replay store:repeated" << "升级描述文件版本回退";
    QTest::newRow("replay, store written by an older updater") << "replay store:old spelling" << "升级描述文件版本回退";
    // a.dll signed as the first block of a public MD5 collision and a library's
    // bytes; the server sends the second block with the same bytes: one MD5, one size.
    QTest::newRow("MD5 collision, downloaded whole") << "collision:whole" << "更新文件a.dll校验不对";
    QTest::newRow("MD5 collision, resumed from a partial download") << "collision:resumed" << "更新文件a.dll校验不对";
    QTest::newRow("right file, resumed from a partial download") << "collision:resumed right" << QString();
    QTest::newRow("MD5 collision, planted verified in the cache") << "collision:cached" << "更新文件a.dll校验不对";
    QTest::newRow("right file, kept in the cache") << "collision:cached right" << QString();
    QTest::newRow("MD5 collision, a signed patch's result") << "collision:patch" << "更新文件a.dll校验不对";
    QTest::newRow("MD5 collision, a client without a key: MD5's limit") << "collision:unsigned" << QString();
    // The list that vouches for each file's SHA-256, damaged on the way or by hand.
    QTest::newRow("sha256.txt missing") << "list:missing" << "下载更新列表文件失败:Error transferring {url}2.0/sha256.txt - server replied: Not Found";
    QTest::newRow("sha256.txt truncated") << "list:truncated" << "更新列表文件签名无效";
    QTest::newRow("sha256.txt, one line changed") << "list:changed" << "更新列表文件签名无效";
    QTest::newRow("sha256.txt, one line dropped") << "list:dropped" << "更新列表文件签名无效";
    QTest::newRow("sha256.txt's binding in update.ini changed, not signed again") << "list:binding" << "升级描述文件签名无效";
    QTest::newRow("sha256.txt signed, but disagreeing with md5.txt") << "list:signed disagreement" << "更新列表文件签名无效";
    QTest::newRow("signed site published before sha256.txt") << "list:none" << QString();
    QTest::newRow("an updater built before sha256.txt, on a site with it") << "earlier updater" << QString();
    // A staged release is the signed site's like the rest: its share cannot be changed, nor an older one replayed.
    QTest::newRow("stage, share raised without signing again") << "stage, share changed" << "升级描述文件签名无效";
    QTest::newRow("stage, replay of the share before its halt") << "replay stage" << "升级描述文件版本回退";
    QTest::newRow("an updater built before stages, on a staged site: the live release") << "earlier updater, staged site" << QString();
    // An executable's reference patch is listed beside today's patch: each updater takes what it knows.
    QTest::newRow("reference patches: the smaller one") << "pair" << QString();
    QTest::newRow("an updater built before reference patches, on a site with them: today's patch") << "pair, earlier updater" << QString();
    QTest::newRow("a site published before reference patches") << "pair, earlier publisher" << QString();
}

void SigningTest::attacksOnASignedSite()
{
    QFETCH(QString, attack);
    QFETCH(QString, message);

    // init() published 2.0 signed, with serial 1. An attacker holds no private key,
    // but can serve anything the site ever served, in any combination.
    const QString description = m_site->filePath(QStringLiteral("update.ini"));
    const auto signDescription = [&](const UpdateDescription &text, const QString &key) {
        const QByteArray bytes = text.text();
        QVERIFY(writeTestFile(description, bytes));
        QVERIFY(writeTestFile(description + QStringLiteral(".sig"),
                              ReleaseSigner(m_keys.filePath(key + QStringLiteral(".pem"))).sign(bytes)));
    };
    const auto republish = [&](const QByteArray &a, bool artifacts = true) {
        QTemporaryDir release;
        QVERIFY(writeTestFile(release.filePath(QStringLiteral("a.dll")), a));
        ReleaseSigner signer(m_keys.filePath(QStringLiteral("release.pem")));
        ReleasePublisher::Options options;
        options.releaseDir = release.path();
        options.siteDir = m_site->path();
        options.version = QStringLiteral("2.0");
        options.signer = &signer;
        options.artifacts = artifacts;
        QVERIFY(ReleasePublisher(options).publish());
    };
    // Release 2.1 staged beside 2.0, or its share changed: signed, each with the next serial.
    ReleaseSigner signer(m_keys.filePath(QStringLiteral("release.pem")));
    const auto stage = [&](int share, bool publish) {
        QTemporaryDir release;
        QVERIFY(writeTestFile(release.filePath(QStringLiteral("a.dll")), "staged a"));
        ReleasePublisher::Options options;
        options.releaseDir = release.path();
        options.siteDir = m_site->path();
        options.version = options.folder = QStringLiteral("2.1");
        options.signer = &signer;
        options.rollout = share;
        ReleasePublisher publisher(options);
        QVERIFY2(publish ? publisher.publish() : publisher.setRollout(), qPrintable(publisher.errors().join(QLatin1Char('\n'))));
    };
    const QString store = m_sandbox->path(QStringLiteral("update_serial.info"));
    const QString url = m_server->url(QStringLiteral("/up/"));
    const QString authority = url.section(QLatin1Char('/'), 2, 2);
    configure(publicKey(QStringLiteral("release")) + (attack == QLatin1String("second key") ? " " + publicKey(QStringLiteral("other")) : QByteArray()));
    // The site as its user logs in before the password is rotated: the store keeps no password.
    if (attack.startsWith(QLatin1String("replay rotated")))
        m_sandbox->writeConfig({{"URL", "http://user:old@" + authority + "/up/"}, {"PublicKey", QString::fromLatin1(publicKey(QStringLiteral("release")))}});

    // What the client saw before: the publication of init(), serial 1.
    const bool replay = attack.startsWith(QLatin1String("replay"));
    if (replay || attack == QLatin1String("serial removed")) {
        serveSite();
        QCOMPARE(m_sandbox->run({"console"}).exitCode, 0);
        QCOMPARE(readTestFile(store), "1\t" + url.toUtf8() + '\n');
        m_server->clearLog();
    }
    UpdateDescription current = UpdateDescription::fromFile(description);
    QByteArray prefix = "/up/";
    // The first blocks of a public MD5 collision, with the same bytes after each.
    const QByteArray suffix = numberedLines(2500000, "of a library");
    const QByteArray good = QByteArray::fromHex(
            "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e488832571415a085125e8f7cdc9"
            "9fd91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0e99f33420f577ee8ce54b67080a8"
            "0d1ec69821bcb6a8839396f9652b6ff72a70") + suffix;
    const QByteArray evil = QByteArray::fromHex(
            "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e4888325f1415a085125e8f7cdc9"
            "9fd91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0e99f33420f577ee8ce54b6708028"
            "0d1ec69821bcb6a8839396f965ab6ff72a70") + suffix;
    QVERIFY(good != evil && md5Text(good) == md5Text(evil));
    QByteArray served = good;
    const QByteArray release1 = syntheticExecutable(ExecutableFormat::Pe, 1);
    const QByteArray release2 = syntheticExecutable(ExecutableFormat::Pe, 2);
    QHash<QByteArray, TestHttpServer::Response> attackerServes;
    if (replay) {
        const QByteArray oldText = readTestFile(description);
        const QByteArray oldSignature = readTestFile(description + QStringLiteral(".sig"));
        // A stage at 99 % (serial 2) halted once it was found wrong (serial 3), then replayed.
        const bool staged = attack == QLatin1String("replay stage");
        if (staged)
            stage(99, true);
        const QByteArray stagedText = readTestFile(description);
        const QByteArray stagedSignature = readTestFile(description + QStringLiteral(".sig"));
        if (staged)
            stage(0, false);
        else
            republish("newer a");
        serveSite();
        // The client has seen the last serial; halted, the stage leaves it at 2.0.
        QCOMPARE(m_sandbox->run({"console"}).exitCode, staged ? 1 : 0);
        QCOMPARE(readTestFile(store), (staged ? "3\t" : "2\t") + url.toUtf8() + '\n');
        m_server->clearLog();
        QVERIFY(writeTestFile(description, staged ? stagedText : oldText));
        QVERIFY(writeTestFile(description + QStringLiteral(".sig"), staged ? stagedSignature : oldSignature));
        const QString respelt = attack.section(QLatin1String("respelt:"), 1);
        const QString damage = attack.section(QLatin1String("store:"), 1);
        if (!respelt.isEmpty()) {
            // {url} the URL as configured, {rest} the URL without its scheme.
            const QString spelling = QString(respelt).replace(QLatin1String("{url}"), url)
                                             .replace(QLatin1String("{rest}"), url.mid(url.indexOf(QLatin1Char(':')) + 1))
                                             .replace(QLatin1String("{authority}"), authority);
            m_sandbox->writeConfig({{"URL", spelling}, {"PublicKey", QString::fromLatin1(publicKey(QStringLiteral("release")))}});
            // The path as Qt sends it.
            prefix = QUrl(spelling, QUrl::TolerantMode).adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded).toUtf8();
        } else if (damage == QLatin1String("oversized")) {
            QByteArray text = readTestFile(store);
            for (int site = 0; text.size() < 200 * 1024; ++site)
                text += "1\thttp://elsewhere.invalid/" + QByteArray::number(site) + "/\n";
            QVERIFY(writeTestFile(store, text));
        } else if (damage == QLatin1String("crlf")) {
            QVERIFY(writeTestFile(store, readTestFile(store).replace("\n", "\r\n")));
        } else if (damage == QLatin1String("repeated")) {
            QVERIFY(writeTestFile(store, readTestFile(store) + "1\t" + url.toUtf8() + '\n'));
        } else if (damage == QLatin1String("old spelling")) {
            QVERIFY(writeTestFile(store, "2\t" + url.toUtf8().replace("http:", "HTTP:") + "/\n"));
        } else if (damage == QLatin1String("password")) {
            QVERIFY(writeTestFile(store, "2\thttp://user:secret@" + authority.toUtf8().replace(":", ".:") + "/up/\n"));
        }
    } else if (attack == QLatin1String("older manifest")) {
        const QByteArray oldManifest = readTestFile(m_site->filePath(QStringLiteral("2.0/md5.txt")));
        const QByteArray oldSignature = readTestFile(m_site->filePath(QStringLiteral("2.0/md5.txt.sig")));
        republish("newer a");
        QVERIFY(writeTestFile(m_site->filePath(QStringLiteral("2.0/md5.txt")), oldManifest));
        QVERIFY(writeTestFile(m_site->filePath(QStringLiteral("2.0/md5.txt.sig")), oldSignature));
        QVERIFY(writeTestFile(m_site->filePath(QStringLiteral("2.0/a.dll")), "new a"));
    } else if (attack == QLatin1String("expired") || attack == QLatin1String("just expired")) {
        current.expires = QDateTime::currentDateTimeUtc().addSecs(attack == QLatin1String("expired") ? -3600 : -60);
        signDescription(current, QStringLiteral("release"));
    } else if (attack == QLatin1String("unknown key")) {
        signDescription(current, QStringLiteral("other"));
    } else if (attack == QLatin1String("second key")) {
        signDescription(current, QStringLiteral("other"));
    } else if (attack == QLatin1String("no serials") || attack == QLatin1String("serial removed")) {
        current.serial = -1;
        current.manifestSize = -1;
        current.manifestSha256.clear();
        signDescription(current, QStringLiteral("release"));
    } else if (attack.startsWith(QLatin1String("list:"))) {
        const QString list = m_site->filePath(QStringLiteral("2.0/sha256.txt"));
        QByteArray lines = readTestFile(list);
        QVERIFY(lines.count('\n') == 2);
        if (attack == QLatin1String("list:missing"))
            QVERIFY(QFile::remove(list));
        else if (attack == QLatin1String("list:truncated"))
            QVERIFY(writeTestFile(list, lines.left(lines.size() - 10)));
        else if (attack == QLatin1String("list:changed") || attack == QLatin1String("list:signed disagreement"))
            QVERIFY(writeTestFile(list, lines.replace(lines.indexOf('\t') + 1, 1, "9")));
        else if (attack == QLatin1String("list:dropped"))
            QVERIFY(writeTestFile(list, lines.mid(lines.indexOf('\n') + 1)));
        if (attack == QLatin1String("list:binding")) {
            QByteArray text = readTestFile(description);
            QVERIFY(writeTestFile(description, text.replace("Sha256ListSize=", "Sha256ListSize=1")));
        } else if (attack == QLatin1String("list:signed disagreement")) {
            current.sha256ListSha256 = QCryptographicHash::hash(readTestFile(list), QCryptographicHash::Sha256).toHex();
            signDescription(current, QStringLiteral("release"));
        } else if (attack == QLatin1String("list:none")) {
            // As an earlier publisher left it: no list, and update.ini names none.
            QVERIFY(QFile::remove(list));
            current.sha256ListSize = -1;
            current.sha256ListSha256.clear();
            signDescription(current, QStringLiteral("release"));
        }
    } else if (attack.startsWith(QLatin1String("collision:"))) {
        if (!attack.endsWith(QLatin1String(" right")))
            served = evil;
        // Whole files: the compressed copy the publisher would make is one more way in, not another case.
        republish(good, false);
        current = UpdateDescription::fromFile(description);
        if (attack == QLatin1String("collision:unsigned"))
            m_sandbox->writeConfig({{"URL", url}});
        TestHttpServer::Response cut;
        cut.body = served;
        cut.headers = {{"ETag", "\"a\""}};
        cut.ranges = true;
        if (attack.startsWith(QLatin1String("collision:resumed"))) {
            // An earlier attempt kept the first part; the rest comes with a range.
            cut.end = TestHttpServer::BodyEnd::Close;
            cut.cutAt = 2000000;   // kept only past 1 MiB
            serveSite();
            m_server->setResponse("/up/2.0/a.dll", cut);
            const QByteArray cutShort = m_sandbox->run({"console"}).output;
            QVERIFY2(cutShort.startsWith(updateDueReport + "{\"errormsg\":\"下载更新文件a.dll"), cutShort.constData());
            m_server->clearLog();
            cut.end = TestHttpServer::BodyEnd::Complete;
        }
        if (attack.startsWith(QLatin1String("collision:cached"))) {
            const QString cache = m_sandbox->path(QStringLiteral("update"));
            QVERIFY(QDir().mkpath(cache) && PrivateFolder::open(cache).isValid());
            QVERIFY(writeTestFile(cache + QStringLiteral("/.updater/files/a.dll"), served));
        }
        if (attack == QLatin1String("collision:patch")) {
            // A patch from the installed a.dll, listed in a signed index as giving the published one.
            QByteArray base("old a");
            QByteArray result = evil;
            const QByteArray patch = makePatches(base, result).patch;
            const QByteArray manifest = readTestFile(m_site->filePath(QStringLiteral("2.0/md5.txt")));
            const ManifestEntry entry = parseManifest(manifest).value(QStringLiteral("a.dll"));
            ArtifactIndex index;
            index.add({Artifact::Kind::Patch, entry.md5, entry.size, md5Text("old a"), quint64(patch.size()), md5Text(patch), entry.path});
            QVERIFY(writeTestFile(m_site->filePath(QStringLiteral("2.0/") + index.artifacts().first().relativeUrl()), patch));
            QVERIFY(writeTestFile(m_site->filePath(QStringLiteral("2.0/.artifacts/index")), index.text()));
            QVERIFY(writeTestFile(m_site->filePath(QStringLiteral("2.0/.artifacts/index.sig")),
                                  ReleaseSigner(m_keys.filePath(QStringLiteral("release.pem"))).sign(index.text())));
        }
        attackerServes.insert("/up/2.0/a.dll", cut);
    } else if (attack == QLatin1String("stage, share changed")) {
        stage(1, true);
        QByteArray text = readTestFile(description);
        QVERIFY(writeTestFile(description, text.replace("Share=1\n", "Share=100\n")));
    } else if (attack == QLatin1String("earlier updater, staged site")) {
        stage(99, true);
        configure(publicKey(QStringLiteral("release")));
    } else if (attack.startsWith(QLatin1String("pair"))) {
        // Releases 1.0 and 2.0 of an executable, 1.0 installed, each release signed.
        QVERIFY(QDir(m_site->path()).removeRecursively());
        m_sandbox->writeFile(QStringLiteral("a.dll"), release1);
        for (const auto &[folder, bytes] : {std::pair<QString, QByteArray>{"1.0", release1}, {"2.0", release2}}) {
            QTemporaryDir release;
            QVERIFY(writeTestFile(release.filePath(QStringLiteral("a.dll")), bytes));
            const QStringList arguments{"--version", folder, "--sign", m_keys.filePath(QStringLiteral("release.pem")),
                                        release.path(), m_site->path()};
            if (!attack.endsWith(QLatin1String("earlier publisher"))) {
                ReleasePublisher::Options options;
                options.releaseDir = release.path();
                options.siteDir = m_site->path();
                options.version = folder;
                options.signer = &signer;
                QVERIFY(ReleasePublisher(options).publish());
            } else {
#ifdef EARLIER_PUBLISH_EXECUTABLE
                QCOMPARE(QProcess::execute(QStringLiteral(EARLIER_PUBLISH_EXECUTABLE), arguments), 0);
#else
                QSKIP("no earlier build: scripts/test makes one with scripts/earlier-build");
#endif
            }
        }
    } else if (attack == QLatin1String("store damaged")) {
        QVERIFY(writeTestFile(store, "\xff\x00 not a serial\n"));
    } else if (attack == QLatin1String("store is a link")) {
        QVERIFY(writeTestFile(m_sandbox->path(QStringLiteral("planted")), "99\t" + url.toUtf8() + '\n'));
        QVERIFY(QFile::link(m_sandbox->path(QStringLiteral("planted")), store));
    }
    if (attack.contains(QLatin1String("earlier updater"))) {
#ifdef EARLIER_UPDATER_EXECUTABLE
        QVERIFY(QFile::remove(m_sandbox->updaterPath()));
        QVERIFY(QFile::copy(QStringLiteral(EARLIER_UPDATER_EXECUTABLE), m_sandbox->updaterPath()));
#else
        QSKIP("no earlier build: scripts/test makes one with scripts/earlier-build");
#endif
    }
    // Qt may send a respelt path as it is or resolved: the site answers both.
    serveSite();
    serveSite(prefix);
    for (auto it = attackerServes.cbegin(); it != attackerServes.cend(); ++it)
        m_server->setResponse(it.key(), it.value());

    const UpdaterSandbox::Result result = m_sandbox->run({"console"});
    const bool collision = attack.startsWith(QLatin1String("collision:"));
    // A resumed body is checked whole: its kept part is hashed for both digests.
    if (attack.startsWith(QLatin1String("collision:resumed"))) {
        QCOMPARE(m_server->requests().last().path, QByteArray("/up/2.0/a.dll"));
        const QByteArray range = m_server->requests().last().header("Range");
        QVERIFY2(range.startsWith("bytes=") && range.mid(6, range.indexOf('-') - 6).toLongLong() >= 1024 * 1024, range.constData());
    }
    if (!message.isEmpty()) {
        // Refused in the check, or (a file that is not the signed one) after its download.
        QCOMPARE(QString::fromUtf8(result.output),
                 QString::fromUtf8((collision ? updateDueReport : QByteArray()) + failureReport(QString(message).replace(QLatin1String("{url}"), url))));
        QCOMPARE(result.exitCode, 1);
        if (collision || attack.startsWith(QLatin1String("list:"))) {
            QCOMPARE(m_sandbox->readFile(QStringLiteral("a.dll")), QByteArray("old a"));
            QVERIFY(!QFileInfo::exists(m_sandbox->path(QStringLiteral("a.dll.old"))));
        }
        for (const QByteArray &path : m_server->requestPaths())
            QVERIFY2(collision || !path.endsWith(".dll"), path.constData());
        return;
    }
    QCOMPARE(result.output, updateDueReport);
    QCOMPARE(result.exitCode, 0);
    const bool pair = attack.startsWith(QLatin1String("pair"));
    QCOMPARE(m_sandbox->readFile(QStringLiteral("a.dll")), collision ? served : pair ? release2 : QByteArray("new a"));
    if (pair) {
        // Patched, never fetched whole: by the reference patch where the updater knows it and it is listed.
        const QByteArrayList paths = m_server->requestPaths();
        const bool references = attack == QLatin1String("pair");
        QVERIFY(!paths.contains("/up/2.0/a.dll"));
        QCOMPARE(std::count_if(paths.cbegin(), paths.cend(), [](const QByteArray &p) { return p.endsWith(".refpatch"); }),
                 references ? 1 : 0);
        QCOMPARE(std::count_if(paths.cbegin(), paths.cend(), [](const QByteArray &p) { return p.endsWith(".patch"); }),
                 references ? 0 : 1);
        return;
    }
    // An earlier updater knows nothing of the list; this one checks it on every signed site with one.
    const QStringList unlisted{"earlier updater", "earlier updater, staged site", "list:none", "collision:unsigned"};
    QCOMPARE(m_server->requestPaths().contains("/up/2.0/sha256.txt"), !unlisted.contains(attack));
    if (collision) {
        // Kept in the cache, a verified file is not fetched again.
        if (attack == QLatin1String("collision:cached right"))
            QVERIFY(!m_server->requestPaths().contains("/up/2.0/a.dll"));
        QCOMPARE(m_sandbox->hostStarts().size(), 1);
        return;
    }
    // An accepted serial is stored; a store that could not be read is replaced, a link by a file.
    QVERIFY(!QFileInfo(store).isSymLink());
    const QByteArray serial = attack == QLatin1String("earlier updater, staged site") ? "2\t" : "1\t";
    QCOMPARE(readTestFile(store, QByteArray()), attack == QLatin1String("no serials") ? QByteArray() : serial + url.toUtf8() + '\n');
    QCOMPARE(m_sandbox->hostStarts().size(), 1);
}

void SigningTest::canonicalSiteUrl_data()
{
    QTest::addColumn<QString>("spelling");
    QTest::addColumn<QString>("canonical");
    const QString site = QStringLiteral("http://updates.example.com/app/");
    QTest::newRow("canonical already") << site << site;
    QTest::newRow("upper-case scheme and host") << "HTTP://Updates.Example.COM/app/" << site;
    QTest::newRow("default port") << "http://updates.example.com:80/app/" << site;
    QTest::newRow("runs of slashes") << "http://updates.example.com//app///" << site;
    QTest::newRow("dot segments") << "http://updates.example.com/x/../app/./" << site;
    QTest::newRow("percent-encoded unreserved") << "http://updates.example.com/%61pp/%2E/" << site;
    QTest::newRow("HTTPS default port") << "https://updates.example.com:443/app/" << "https://updates.example.com/app/";
    // Different sites stay different.
    QTest::newRow("another port") << "http://updates.example.com:8080/app/" << "http://updates.example.com:8080/app/";
    QTest::newRow("HTTP's port over HTTPS") << "https://updates.example.com:80/app/" << "https://updates.example.com:80/app/";
    QTest::newRow("no trailing slash") << "http://updates.example.com/app" << "http://updates.example.com/app";
    QTest::newRow("path case") << "http://updates.example.com/App/" << "http://updates.example.com/App/";
    QTest::newRow("reserved character kept encoded") << "http://updates.example.com/a%2Fb/" << "http://updates.example.com/a%2Fb/";
    QTest::newRow("localhost is not 127.0.0.1") << "http://LOCALHOST/app/" << "http://localhost/app/";
    QTest::newRow("empty user information") << "http://@updates.example.com/app/" << site;
    QTest::newRow("user name and password") << "https://user:secret@updates.example.com/app/" << "https://updates.example.com/app/";
    QTest::newRow("trailing dot after the host") << "http://updates.example.com./app/" << site;
    QTest::newRow("all of them") << "HTTP://user@Updates.Example.COM.:80//app/" << site;
}

void SigningTest::canonicalSiteUrl()
{
    QFETCH(QString, spelling);
    QFETCH(QString, canonical);
    QCOMPARE(SerialStore::canonicalSiteUrl(spelling), canonical);
    // A serial recorded under one spelling is seen under the other, and the
    // store is written in the one spelling.
    const QString store = m_sandbox->path(QStringLiteral("update_serial.info"));
    QVERIFY(SerialStore(HeldFolder::open(m_sandbox->appDir())).record(spelling, 7));
    QCOMPARE(SerialStore(HeldFolder::open(m_sandbox->appDir())).seen(canonical), std::optional<qint64>(7));
    QCOMPARE(readTestFile(store), "7\t" + canonical.toUtf8() + '\n');
}

QTEST_MAIN(SigningTest)
#include "tst_signing.moc"

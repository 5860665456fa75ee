// The BVBass runtime: stream URL strings, error texts, settings and the
// engine's process-wide set-up.
#include "bass.h"
#include "bvbass.h"
#include "bvlogging.h"
#include "messagecollector.h"

#include <QTest>

#include <optional>

class TestBVBass : public QObject {
    Q_OBJECT

    std::optional<bvtest::MessageCollector> m_log; // from initTestCase on: QTest installs its own first

private slots:
    void initTestCase() { m_log.emplace(); }
    void init() { m_log->clear(); }
    void cleanup() { BASS_Free(); }

    void formatStreamUrl_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("referer");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("utm");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QUrl("http://radio.test/live") << "" << "" << "" << ""
                               << QByteArray("http://radio.test/live\r\n");
        QTest::newRow("all headers in order")
            << QUrl("http://radio.test/live?a=1") << "Agent/2" << "http://host.test/" << "" << ""
            << QByteArray("http://radio.test/live?a=1\r\nUser-Agent: Agent/2\r\nReferer: http://host.test/\r\n");
        QTest::newRow("one hssuid, last")
            << QUrl("http://radio.test/live?hssuid=old&a=1&hssuid=older") << "" << "" << "u42" << ""
            << QByteArray("http://radio.test/live?a=1&hssuid=u42\r\n");
        QTest::newRow("empty user id keeps items")
            << QUrl("http://radio.test/live?hssuid=old") << "" << "" << "" << ""
            << QByteArray("http://radio.test/live?hssuid=old\r\n");
        QTest::newRow("utm mark as referer")
            << QUrl("http://radio.test/live") << "" << "" << "" << "mark1"
            << QByteArray("http://radio.test/live?radiotessara=mark1\r\nReferer: mark1\r\n");
        QTest::newRow("referer wins over utm mark")
            << QUrl("http://radio.test/live") << "" << "ref" << "" << "mark1"
            << QByteArray("http://radio.test/live?radiotessara=mark1\r\nReferer: ref\r\n");
        QTest::newRow("user and password")
            << QUrl("http://bob:secret@radio.test/live") << "A" << "" << "" << ""
            << QByteArray("http://bob:secret@radio.test/live\r\nUser-Agent: A\r\nAuthorization: Basic Ym9iOnNlY3JldA==\r\n");
        QTest::newRow("user without password")
            << QUrl("http://bob@radio.test/live") << "" << "" << "" << ""
            << QByteArray("http://bob@radio.test/live\r\nAuthorization: Basic Ym9i\r\n");
    }

    void formatStreamUrl()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, agent);
        QFETCH(QString, referer);
        QFETCH(QString, userId);
        QFETCH(QString, utm);
        QFETCH(QByteArray, expected);
        QCOMPARE(BVBass::formatStreamUrl(url, agent, referer, userId, utm), expected);
    }

    void errorTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("-1") << -1 << "BASS_ERROR_UNKNOWN - some other mystery problem";
        QTest::newRow("40") << 40 << "BASS_ERROR_TIMEOUT - connection timedout";
        QTest::newRow("48") << 48 << "UNKNOW_BASS_ERROR_CODE - unknow bass error code number 48";
        QTest::newRow("-2") << -2 << "UNKNOW_BASS_ERROR_CODE - unknow bass error code number -2";
    }

    void errorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(BVBass::errorCodeToString(code), text);
    }

    void errorMessageReadsThisThreadsError()
    {
        BASS_ChannelPlay(0, FALSE);
        QCOMPARE(BVBass::errorMessage(), QString("BASS_ERROR_INIT - BASS_Init has not been successfully called"));
    }

    void configInitSetsNetworkOptions()
    {
        BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, 0);
        BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 0);
        BVBass::configInit();
        QCOMPARE(BASS_GetConfig(BASS_CONFIG_NET_READTIMEOUT), 10000u);
        QCOMPARE(BASS_GetConfig(BASS_CONFIG_NET_PLAYLIST), 2u);
        QCOMPARE(m_log->lines(), QStringList()); // both plug-ins load: nothing to report
    }

    void initAndFreeRules()
    {
        BVBass::free(); // never opened: silent
        QCOMPARE(m_log->lines(), QStringList());
        BVBass::outputDevice = 0;
        BVBass::init();
        BVBass::init(); // already open: silent
        QCOMPARE(m_log->lines(), QStringList());
        QVERIFY(BASS_StreamCreate(44100, 2, 0, STREAMPROC_PUSH, nullptr) != 0);
        BVBass::free();
        QCOMPARE(BASS_StreamCreate(44100, 2, 0, STREAMPROC_PUSH, nullptr), 0u);
        QCOMPARE(m_log->lines(), QStringList());
    }

    void initFailureIsCritical()
    {
        BVBass::outputDevice = 42;
        BVBass::init();
        BVBass::outputDevice = -1;
        QCOMPARE(m_log->lines().size(), 1);
        QVERIFY2(m_log->lines().first().startsWith("Can not initialize BASS device"), qPrintable(m_log->lines().first()));
    }
};

QTEST_GUILESS_MAIN(TestBVBass)
#include "tst_bvbass.moc"

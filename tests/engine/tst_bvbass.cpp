// The BVBass runtime: the engine's stream URL string and a failed start of the
// engine. The identity rules themselves are tested through the
// network manager (tst_bvnetworkaccessmanager identity).
#include "bass.h"
#include "bvbass.h"
#include "bvlogging.h"
#include "messagecollector.h"

#include <QTest>

class TestBVBass : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { BASS_Free(); }

    // The engine takes its request headers after the URL, one per line, CRLF-terminated.
    void formatStreamUrl_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("referer");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QUrl("http://radio.test/live") << "" << "" << QByteArray("http://radio.test/live\r\n");
        QTest::newRow("all headers in order")
            << QUrl("http://bob:secret@radio.test/live?a=1") << "Agent/2" << "http://host.test/"
            << QByteArray("http://bob:secret@radio.test/live?a=1\r\nUser-Agent: Agent/2\r\nReferer: http://host.test/\r\n"
                          "Authorization: Basic Ym9iOnNlY3JldA==\r\n");
        QTest::newRow("user without password") << QUrl("http://bob@radio.test/live") << "" << ""
                                               << QByteArray("http://bob@radio.test/live\r\nAuthorization: Basic Ym9i\r\n");
    }

    void formatStreamUrl()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, agent);
        QFETCH(QString, referer);
        QFETCH(QByteArray, expected);
        QCOMPARE(BVBass::formatStreamUrl(url, agent, referer, QString(), QString()), expected);
    }

    // An output device the engine can not open is reported as critical.
    void initFailureIsCritical()
    {
        bvtest::MessageCollector log;
        BVBass::outputDevice = 42;
        BVBass::init();
        BVBass::outputDevice = -1;
        QCOMPARE(log.lines().size(), 1);
        QVERIFY2(log.lines().first().startsWith("Can not initialize BASS device"), qPrintable(log.lines().first()));
    }
};

QTEST_GUILESS_MAIN(TestBVBass)
#include "tst_bvbass.moc"

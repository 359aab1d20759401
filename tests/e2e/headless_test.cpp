// The installed program's service mode: `ipcam-recorder --headless` as its
// own process, with no display variables at all, against `ipcam-sim` as
// another process. Both run in a network namespace of their own, so the
// camera's start page can have port 80 as in the field and nothing but that
// namespace's loopback is ever reached.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTcpSocket>

#include "e2e_support.h"
#include "frontends/web/web_password.h"
#include "playback/recorded_file.h"
#include "settings/settings_store.h"

namespace ipcam {
namespace {

using e2e::waitUntil;

bool canMakeNetworkNamespace() {
    QProcess p;
    p.start("unshare", {"-rn", "ip", "link", "set", "lo", "up"});
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST(Headless, RecordsADailyBlockByteExactWithoutADisplayAndEndsCleanlyOnSigterm) {
    if (!canMakeNetworkNamespace()) GTEST_SKIP() << "no network namespace can be made here";
    const QString bin = QCoreApplication::applicationDirPath() + "/..";
    const QString recorder = bin + "/ipcam-recorder", simulator = bin + "/tools/ipcam-sim";
    ASSERT_TRUE(QFile::exists(recorder) && QFile::exists(simulator));

    // The service wants no preview: the legacy camera's pictures are decoded
    // only as far as motion detection would read them (they are recorded
    // once they decode), a standard camera's not at all.
    const auto recordsByteExact = [&](bool mjpeg) {
        SCOPED_TRACE(mjpeg ? "standard MJPEG camera" : "legacy camera");
        QTemporaryDir dir;
        ASSERT_TRUE(QDir(dir.path()).mkdir("rec"));
        const QString settingsFile = dir.filePath("ipcam-recorder.INI");
        const QString sentFile = dir.filePath("sent.bin");
        {
            // Every hour of the week is a Daily block; the camera is the
            // simulator in the namespace.
            QTemporaryDir unused;
            CameraSettings s = e2e::loopbackSettings(unused, 8080);
            s.aviDirectory = dir.filePath("rec").toStdString();
            s.schedule.bytes.fill(1);
            if (mjpeg) s.cameraUrl = "http://127.0.0.1:8080/stream";
            SettingsStore(settingsFile.toStdString()).save(s);
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) env.remove(name);
        QProcess service;
        service.setProcessEnvironment(env);
        service.setWorkingDirectory(dir.path());
        service.setProcessChannelMode(QProcess::MergedChannels);
        // unshare and sh exec: the process started is the recorder itself.
        service.start("unshare",
                      {"-rn", "sh", "-c",
                       "ip link set lo up && { \"$1\" --port 8080 --http-port 80 --fps 10 --keep-sent \"$2\" $6 "
                       "</dev/null >/dev/null 2>&1 & echo $! > \"$3\"; } && exec \"$4\" --headless --settings \"$5\"",
                       "sh", simulator, sentFile, dir.filePath("sim.pid"), recorder, settingsFile,
                       mjpeg ? "--mjpeg /stream" : ""});
        ASSERT_TRUE(service.waitForStarted(5000));
        auto stopSimulator = [&] {
            QFile pidFile(dir.filePath("sim.pid"));
            if (pidFile.open(QIODevice::ReadOnly)) {
                const int pid = pidFile.readAll().trimmed().toInt();
                if (pid > 0) ::kill(pid, SIGTERM);
            }
        };

        // The start sequence connects on the fifth second; then pictures come.
        const QString log = dir.filePath("ipcam-recorder.log");
        auto logText = [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        const bool linked = waitUntil([&] { return logText().contains(mjpeg ? "Link up: http://127.0.0.1:8080" : "Link up: 127.0.0.1:8080"); }, 20000);
        if (linked) waitUntil([&] { return e2e::readSent(sentFile).size() >= 40; }, 10000);
        service.terminate();  // SIGTERM, as systemctl stop sends it
        const bool ended = service.waitForFinished(15000);
        stopSimulator();
        const QString output = QString::fromUtf8(service.readAll());
        ASSERT_TRUE(linked) << output.toStdString();
        ASSERT_TRUE(ended) << output.toStdString();
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("Recording finished:")) << output.toStdString();

        // One Daily file, each picture exactly one the camera sent, in the order
        // it sent them, none left out in between.
        QDir rec(dir.filePath("rec"));
        const QStringList days = rec.entryList({"????????"}, QDir::Dirs);
        ASSERT_EQ(days.size(), 1) << output.toStdString();
        const QStringList files = QDir(rec.filePath(days[0])).entryList({"*T.AVI"}, QDir::Files);
        ASSERT_EQ(files.size(), 1);
        EXPECT_TRUE(QDir(rec.path()).entryList({".recording-*"}, QDir::Files | QDir::Hidden).isEmpty());
        RecordedFile file;
        ASSERT_EQ(file.openRecordedFile(QDir(rec.filePath(days[0])).filePath(files[0])), RecordedFile::OpenStatus::Opened);
        ASSERT_GE(file.frameCount(), 10);
        const std::vector<QByteArray> sent = e2e::readSent(sentFile);
        qsizetype first = -1;
        for (int i = 0; i < file.frameCount(); ++i) {
            QByteArray picture;
            ASSERT_TRUE(file.readPicture(i, picture)) << i;
            // The file pads odd sizes.
            if (picture.endsWith(QByteArray("\n\0", 2)) || picture.endsWith(QByteArray("\xFF\xD9\0", 3))) picture.chop(1);
            if (i == 0) {
                for (size_t k = 0; k < sent.size(); ++k) {
                    if (sent[k] == picture) first = static_cast<qsizetype>(k);
                }
                ASSERT_GE(first, 0) << "the first recorded picture is not one the camera sent";
            }
            const size_t k = static_cast<size_t>(first + i);
            ASSERT_LT(k, sent.size());
            EXPECT_EQ(picture, sent[k]) << "picture " << i;
        }
    };
    recordsByteExact(false);
    recordsByteExact(true);
}

// The process's peak resident memory in KiB (VmHWM), 0 when unknown.
long peakKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// A live viewer of the web page that reads nothing for 30 s while a 1280 x 960
// camera at 25/s is recorded (its pictures of 30 s are several times 16 MiB):
// the program's peak memory stays where it was, and the recording keeps
// every picture the camera sent.
TEST(Headless, AWebViewerThatStopsReadingCostsNoMemoryAndNoRecordedPicture) {
    const QString bin = QCoreApplication::applicationDirPath() + "/..";
    const QString recorder = bin + "/ipcam-recorder", simulator = bin + "/tools/ipcam-sim";
    ASSERT_TRUE(QFile::exists(recorder) && QFile::exists(simulator));
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("rec"));
    const QString settingsFile = dir.filePath("ipcam-recorder.INI");
    const QString sentFile = dir.filePath("sent.bin");
    const quint16 cameraPort = e2e::freePort(), webPort = e2e::freePort();
    {
        QTemporaryDir unused;
        CameraSettings s = e2e::loopbackSettings(unused, cameraPort);
        s.cameraUrl = QStringLiteral("http://127.0.0.1:%1/stream").arg(cameraPort).toStdString();
        s.aviDirectory = dir.filePath("rec").toStdString();
        s.schedule.bytes.fill(1);  // a Daily recording at once
        s.webAddress = QStringLiteral("127.0.0.1:%1").arg(webPort).toStdString();
        s.webPasswordHash = hashWebPassword("viewer pass", 1000);
        SettingsStore(settingsFile.toStdString()).save(s);
    }
    QProcess camera;
    camera.start(simulator, {"--port", QString::number(cameraPort), "--http-port", "0", "--mjpeg", "/stream", "--size",
                             "1280x960", "--fps", "25", "--keep-sent", sentFile});
    ASSERT_TRUE(camera.waitForStarted(5000));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) env.remove(name);
    QProcess service;
    service.setProcessEnvironment(env);
    service.setWorkingDirectory(dir.path());
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(recorder, {"--headless", "--settings", settingsFile});
    ASSERT_TRUE(service.waitForStarted(5000));
    auto logText = [&] {
        QFile f(dir.filePath("ipcam-recorder.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const bool recording = waitUntil([&] { return logText().contains("Link up") && logText().contains("Web page on"); },
                                     20000) &&
                           waitUntil([&] { return e2e::readSent(sentFile).size() >= 50; }, 10000);

    // The viewer asks for the live pictures, takes the answer's first bytes, then reads nothing.
    long before = 0, after = 0;
    bool answered = false, readsAgain = false;
    if (recording) {
        before = peakKiB(service.processId());
        QTcpSocket viewer;
        viewer.setReadBufferSize(64 * 1024);
        viewer.connectToHost(QStringLiteral("127.0.0.1"), webPort);
        if (viewer.waitForConnected(3000)) {
            const QByteArray request = "GET /api/live.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                                       QByteArray("admin:viewer pass").toBase64() + "\r\n\r\n";
            viewer.write(request);
            answered = viewer.waitForReadyRead(5000) && viewer.peek(12) == "HTTP/1.1 200";
            waitUntil([] { return false; }, 30000);
            after = peakKiB(service.processId());
            viewer.readAll();
            readsAgain = viewer.waitForReadyRead(5000);
        }
    }
    service.terminate();
    const bool ended = service.waitForFinished(15000);
    camera.terminate();
    camera.waitForFinished(5000);
    const QString output = QString::fromUtf8(service.readAll());
    ASSERT_TRUE(recording) << output.toStdString();
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(readsAgain) << "the stream goes on once the viewer reads";
    EXPECT_GT(before, 0);
    EXPECT_LE(after - before, 16 * 1024) << "peak KiB before " << before << ", after " << after;

    // Every picture the camera sent from the first recorded on, in order, none left out.
    QDir rec(dir.filePath("rec"));
    QStringList files;
    for (const QString& day : rec.entryList({"????????"}, QDir::Dirs, QDir::Name))
        for (const QString& f : QDir(rec.filePath(day)).entryList({"*T.AVI"}, QDir::Files, QDir::Name))
            files << rec.filePath(day + "/" + f);
    ASSERT_FALSE(files.isEmpty()) << output.toStdString();
    const std::vector<QByteArray> sent = e2e::readSent(sentFile);
    qsizetype next = -1;
    int recorded = 0;
    for (const QString& path : files) {
        RecordedFile file;
        ASSERT_EQ(file.openRecordedFile(path), RecordedFile::OpenStatus::Opened) << path.toStdString();
        for (int i = 0; i < file.frameCount(); ++i, ++recorded) {
            QByteArray picture;
            ASSERT_TRUE(file.readPicture(i, picture)) << i;
            if (picture.endsWith(QByteArray("\xFF\xD9\0", 3))) picture.chop(1);  // the file pads odd sizes
            if (next < 0) {
                for (size_t k = 0; k < sent.size() && next < 0; ++k)
                    if (sent[k] == picture) next = static_cast<qsizetype>(k);
                ASSERT_GE(next, 0) << "the first recorded picture is not one the camera sent";
            }
            ASSERT_LT(static_cast<size_t>(next), sent.size());
            ASSERT_EQ(picture, sent[static_cast<size_t>(next)]) << "recorded picture " << recorded;
            ++next;
        }
    }
    EXPECT_GE(recorded, 25 * 30) << "30 s at 25 pictures a second";
}

// No password reaches the log, standard error or the service's STATUS=,
// however the camera's address holds it: pasted with a "/" (which would
// read as host "admin", port 1234), in the query as many cameras take it,
// or in an RTSP address whose connection FFmpeg itself reports. Each
// recorder runs in a network namespace of its own: the address that does
// not parse can reach nothing but that namespace's loopback.
TEST(Headless, NoPasswordReachesTheLogOrTheServiceStatus) {
    if (!canMakeNetworkNamespace()) GTEST_SKIP() << "no network namespace can be made here";
    const QString bin = QCoreApplication::applicationDirPath() + "/..";
    const QString recorder = bin + "/ipcam-recorder", simulator = bin + "/tools/ipcam-sim";
    QTemporaryDir dir;
    // The service manager's socket, shared by the three.
    const QByteArray notifyPath = dir.filePath("notify").toUtf8();
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notifyPath.constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    env.insert("NOTIFY_SOCKET", QString::fromUtf8(notifyPath));

    struct Case {
        const char* url;
        const char* secret;
        const char* shows;  // in the log once the address was used
        bool camera;        // the MJPEG simulator in the namespace at 127.0.0.1:8080/stream
    };
    const Case cases[] = {
        {"http://admin:1234/zqxv@127.0.0.1:8080/stream", "zqxv", "holds a \"/\", which must be written %2F", false},
        {"http://127.0.0.1:8080/stream?user=admin&pwd=Secret9", "Secret9",
         "Link up: http://127.0.0.1:8080/stream?user=***&pwd=***", true},
        {"rtsp://admin:Secr3t9x@127.0.0.1:8554/live?pwd=Secr3t9x", "Secr3t9x", "ipcam.ffmpeg: [tcp @ 0x", false},
    };
    constexpr int kRuns = std::size(cases);
    QProcess recorders[kRuns];
    auto folder = [&](int i) { return dir.filePath(QString::number(i)); };
    auto logText = [&](int i) {
        QFile f(folder(i) + "/ipcam-recorder.log");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_TRUE(QDir().mkpath(folder(i) + "/rec"));
        const QString settingsFile = folder(i) + "/ipcam-recorder.INI";
        QTemporaryDir unused;
        CameraSettings s = e2e::loopbackSettings(unused, 8080);
        s.cameraUrl = cases[i].url;
        s.aviDirectory = (folder(i) + "/rec").toStdString();
        SettingsStore(settingsFile.toStdString()).save(s);
        recorders[i].setProcessEnvironment(env);
        recorders[i].setWorkingDirectory(folder(i));
        recorders[i].setProcessChannelMode(QProcess::MergedChannels);
        const QString camera = cases[i].camera ? "{ \"$1\" --port 8080 --http-port 0 --mjpeg /stream </dev/null "
                                                 ">/dev/null 2>&1 & echo $! > \"$2\"; } && "
                                               : "";
        recorders[i].start("unshare", {"-rn", "sh", "-c",
                                       "ip link set lo up && " + camera + "exec \"$3\" --headless --settings \"$4\"",
                                       "sh", simulator, folder(i) + "/sim.pid", recorder, settingsFile});
        ASSERT_TRUE(recorders[i].waitForStarted(5000));
    }
    waitUntil([&] {
        for (int i = 0; i < kRuns; ++i) {
            if (!logText(i).contains(cases[i].shows)) return false;
        }
        return true;
    }, 20000);
    std::string statuses;
    char datagram[4096];
    for (ssize_t n; (n = ::recv(notify, datagram, sizeof datagram, 0)) > 0;) {
        statuses.append(datagram, size_t(n)) += '\n';
    }
    ::close(notify);
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(cases[i].url);
        recorders[i].terminate();
        recorders[i].waitForFinished(15000);
        QFile pidFile(folder(i) + "/sim.pid");
        const int pid = pidFile.open(QIODevice::ReadOnly) ? pidFile.readAll().trimmed().toInt() : 0;
        if (pid > 0) ::kill(pid, SIGTERM);
        const QString log = logText(i), output = QString::fromUtf8(recorders[i].readAll());
        EXPECT_TRUE(log.contains(cases[i].shows)) << log.toStdString();
        EXPECT_FALSE(log.contains(cases[i].secret)) << log.toStdString();
        EXPECT_FALSE(output.contains(cases[i].secret)) << output.toStdString();
        EXPECT_EQ(statuses.find(cases[i].secret), std::string::npos) << statuses;
    }
    EXPECT_NE(statuses.find("STATUS="), std::string::npos);
}

// An RTSP camera's recording cut off by kill -9 (as a power cut would) is
// completed when the program starts again, and another player reads it.
TEST(Headless, AKilledRtspRecordingIsCompletedAtTheNextStart) {
    const QString bin = QCoreApplication::applicationDirPath() + "/..";
    const QString recorder = bin + "/ipcam-recorder", camera = bin + "/tools/ipcam-rtsp-sim";
    if (!QFile::exists(camera)) GTEST_SKIP() << "the RTSP test camera was not built";
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("rec"));
    QProcess cam;
    const quint16 port = e2e::freePort();
    cam.start(camera, {"--port", QString::number(port), "--size", "320x180", "--fps", "25", "--gop", "10"});
    ASSERT_TRUE(waitUntil([&] { return cam.canReadLine(); }, 15000));
    const QString url = QString::fromUtf8(cam.readLine()).trimmed().mid(6);
    const QString settingsFile = dir.filePath("ipcam-recorder.INI");
    {
        QTemporaryDir unused;
        CameraSettings s = e2e::loopbackSettings(unused, port);
        s.cameraUrl = url.toStdString();
        s.aviDirectory = dir.filePath("rec").toStdString();
        s.schedule.bytes.fill(1);
        SettingsStore(settingsFile.toStdString()).save(s);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    QDir rec(dir.filePath("rec"));
    auto partialBytes = [&] {
        qint64 n = 0;
        for (const QFileInfo& f : rec.entryInfoList({".recording-*"}, QDir::Files | QDir::Hidden)) n += f.size();
        return n;
    };
    auto finished = [&] {
        QStringList out;
        for (const QString& day : rec.entryList({"????????"}, QDir::Dirs))
            for (const QString& f : QDir(rec.filePath(day)).entryList({"*.MKV"}, QDir::Files)) out << rec.filePath(day + "/" + f);
        return out;
    };
    QProcess first;
    first.setProcessEnvironment(env);
    first.setWorkingDirectory(dir.path());
    first.start(recorder, {"--headless", "--settings", settingsFile});
    // Three seconds of recording, then the kill.
    const bool recorded = waitUntil([&] { return partialBytes() > 0; }, 30000);
    if (recorded) waitUntil([] { return false; }, 3000);
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    first.waitForFinished(5000);
    ASSERT_TRUE(recorded) << QString::fromUtf8(first.readAll()).toStdString();
    ASSERT_TRUE(finished().isEmpty());

    QProcess second;
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(dir.path());
    second.start(recorder, {"--headless", "--settings", settingsFile});
    const bool completed = waitUntil([&] { return !finished().isEmpty(); }, 20000);
    second.terminate();
    second.waitForFinished(15000);
    cam.terminate();
    cam.waitForFinished(5000);
    ASSERT_TRUE(completed) << QString::fromUtf8(second.readAll()).toStdString();
    // The first file is the one the kill cut off (the second run's own
    // recording was finished on SIGTERM and comes after it by name).
    const QString file = finished().front();
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_packets", "-of", "csv=p=0", file});
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    const QStringList fields = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split(',');
    ASSERT_EQ(fields.size(), 4) << file.toStdString();
    EXPECT_EQ(fields.mid(0, 3).join(','), "h264,320,180");
    EXPECT_GE(fields[3].toInt(), 25) << "less than a second of the killed recording was kept";
}

// The service's user cannot read a settings file root made for itself, or
// cannot write one on a first start: the start fails at once with the reason,
// instead of waiting for ever for systemd to kill it. Run as an unprivileged
// user in a network namespace of its own (nothing to connect to there).
TEST(Headless, ASettingsFileThatCannotBeReadOrWrittenEndsTheStartAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    const QString recorder = QCoreApplication::applicationDirPath() + "/../ipcam-recorder";
    QTemporaryDir dir;
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                      QFileDevice::ExeOther));
    const QString unreadable = dir.filePath("ipcam-recorder.INI");
    {
        QTemporaryDir unused;
        SettingsStore(unreadable.toStdString()).save(e2e::loopbackSettings(unused, 8080));
        ASSERT_TRUE(QFile::setPermissions(unreadable, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));  // root's, 0755: no new file there
    const QString unwritable = dir.filePath("locked/ipcam-recorder.INI");

    for (const auto& [settings, reason] : {std::pair{unreadable, QString("cannot be read: Permission denied")},
                                           std::pair{unwritable, QString("could not be saved")}}) {
        QProcess service;
        service.setWorkingDirectory(dir.path());
        service.setProcessChannelMode(QProcess::MergedChannels);
        service.start("unshare", {"-n", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", recorder,
                                  "--headless", "--settings", settings});
        ASSERT_TRUE(service.waitForStarted(5000));
        const bool ended = service.waitForFinished(10000);
        if (!ended) {
            service.kill();
            service.waitForFinished(5000);
        }
        const QString output = QString::fromUtf8(service.readAll());
        ASSERT_TRUE(ended) << "still running: " << output.toStdString();
        EXPECT_EQ(service.exitCode(), 78) << output.toStdString();
        EXPECT_TRUE(output.contains("The recorder could not start:") && output.contains(reason)) << output.toStdString();
    }
    QFile root(unreadable);
    ASSERT_TRUE(root.open(QIODevice::ReadOnly));
    EXPECT_TRUE(root.readAll().contains("Host_Addr=127.0.0.1")) << "the unreadable file was changed";
}

// systemctl reload (SIGHUP) reads the settings again and connects anew; the
// service goes on. Here the new settings name a recording folder that is not
// there (a disk not mounted): it stays in the settings and the recordings go
// to the working directory meanwhile. systemd's status line says what the
// recorder does, and standard error, when it is the journal, gives each line
// its priority instead of a time stamp.
TEST(Headless, SighupReadsTheSettingsAgainAndSystemdSeesStatusAndPriorities) {
    if (!canMakeNetworkNamespace()) GTEST_SKIP() << "no network namespace can be made here";
    const QString bin = QCoreApplication::applicationDirPath() + "/..";
    const QString recorder = bin + "/ipcam-recorder", simulator = bin + "/tools/ipcam-sim";
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("rec"));
    const QString settingsFile = dir.filePath("ipcam-recorder.INI");
    const QString missing = dir.filePath("disk/camera");
    auto writeSettings = [&](const QString& folder) {
        QTemporaryDir unused;
        CameraSettings s = e2e::loopbackSettings(unused, 8080);
        s.aviDirectory = folder.toStdString();
        s.schedule.bytes.fill(1);
        SettingsStore(settingsFile.toStdString()).save(s);
    };
    writeSettings(dir.filePath("rec"));

    // systemd's notification socket.
    const std::string socketPath = dir.filePath("notify").toStdString();
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QStringList statuses;
    auto receive = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(notify, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) statuses << QString::fromUtf8(buffer, n);
    };
    auto statusSeen = [&](const QString& a, const QString& b) {
        receive();
        for (const QString& m : statuses)
            if (m.contains(a) && m.contains(b)) return true;
        return false;
    };

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    env.insert("NOTIFY_SOCKET", QString::fromStdString(socketPath));
    QProcess service;
    service.setProcessEnvironment(env);
    service.setWorkingDirectory(dir.path());
    const QString journal = dir.filePath("journal.txt");
    // Standard error goes to a file that JOURNAL_STREAM names, as systemd
    // names the journal's stream.
    service.start("unshare",
                  {"-rn", "sh", "-c",
                   "ip link set lo up && { \"$1\" --port 8080 --http-port 80 --fps 10 </dev/null >/dev/null 2>&1 & "
                   "echo $! > \"$2\"; } && exec 2>\"$5\" && JOURNAL_STREAM=$(stat -c %d:%i \"$5\") && "
                   "export JOURNAL_STREAM && exec \"$3\" --headless --settings \"$4\"",
                   "sh", simulator, dir.filePath("sim.pid"), recorder, settingsFile, journal});
    ASSERT_TRUE(service.waitForStarted(5000));
    auto logText = [&] {
        QFile f(dir.filePath("ipcam-recorder.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const bool recording = waitUntil([&] { return statusSeen("Recording Daily ", "T.AVI, link up, "); }, 20000);
    if (recording) {
        writeSettings(missing);
        ::kill(static_cast<pid_t>(service.processId()), SIGHUP);
    }
    const bool reloaded =
        recording && waitUntil([&] { return logText().count("Link up: 127.0.0.1:8080") >= 2; }, 20000) &&
        waitUntil([&] { return statusSeen("Recording Daily ", missing + " is missing"); }, 10000);
    const bool stillRunning = service.state() == QProcess::Running;
    service.terminate();
    const bool ended = service.waitForFinished(15000);
    QFile pidFile(dir.filePath("sim.pid"));
    if (pidFile.open(QIODevice::ReadOnly)) ::kill(pidFile.readAll().trimmed().toInt(), SIGTERM);
    receive();
    ::close(notify);
    const std::string diagnostics = logText().toStdString() + "\nstatus:\n" + statuses.join('\n').toStdString();
    ASSERT_TRUE(recording) << diagnostics;
    ASSERT_TRUE(stillRunning && reloaded) << diagnostics;
    ASSERT_TRUE(ended);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_TRUE(statuses.first().startsWith("READY=1\nSTATUS=Idle, link down: connecting, ")) << diagnostics;
    EXPECT_TRUE(statuses.last().startsWith("STOPPING=1")) << diagnostics;

    // The folder stays in the settings; the recording went to the working directory.
    CameraSettings s;
    SettingsStore(settingsFile.toStdString()).load(s);
    EXPECT_EQ(s.aviDirectory, missing.toStdString());
    EXPECT_FALSE(QDir(dir.path()).entryList({"????????"}, QDir::Dirs).isEmpty());

    // The journal: a priority on every line, no time stamp; the file keeps its dates.
    QFile journalFile(journal);
    ASSERT_TRUE(journalFile.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(journalFile.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines) EXPECT_TRUE(QRegularExpression("^<[0-7]>[A-Z]").match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(lines.filter(QRegularExpression("^<6>INFO  ipcam.link: Link up")).size() >= 2);
    for (const QString& line : logText().split('\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT").match(line).hasMatch()) << line.toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression("^<4>WARN  ipcam.recording: The recording folder")).size(), 1);
}

}  // namespace
}  // namespace ipcam

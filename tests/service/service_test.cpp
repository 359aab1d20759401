#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "frontends/headless/headless_service.h"
#include "engine/main_controller.h"
#include "app/log_file.h"
#include "frontends/headless/service_notify.h"
#include "e2e/e2e_support.h"
#include "ipcam_sim/simulator_thread.h"
#include "settings/settings_store.h"

namespace ipcam {
namespace {

std::string pending(int fd) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The next datagram, the event loop running until it comes (bounded, so a
// missing message fails instead of hanging).
std::string nextMessage(int fd) {
    std::string message = pending(fd);
    if (!message.empty())
        return message;
    QSocketNotifier readable(fd, QSocketNotifier::Read);
    QEventLoop loop;
    QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return pending(fd);
}

// systemd's side of the conversation: a datagram socket named by NOTIFY_SOCKET,
// a watchdog interval for this process.
TEST(ServiceNotifier, ReadyThenWatchdogPingsFromTheEventLoopThenStopping) {
    qunsetenv("NOTIFY_SOCKET");
    qputenv("WATCHDOG_USEC", "100000");
    {
        ServiceNotifier outside;
        outside.ready();
        EXPECT_EQ(outside.watchdogInterval().count(), 0) << "no pings outside systemd";
    }

    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    qputenv("NOTIFY_SOCKET", QByteArray::fromStdString(path));
    qputenv("WATCHDOG_PID", QByteArray::number(static_cast<qint64>(::getpid())));

    ServiceNotifier notifier;
    notifier.ready(QStringLiteral("Recording 127.0.0.1"));
    EXPECT_EQ(pending(fd), "READY=1\nSTATUS=Recording 127.0.0.1");
    EXPECT_EQ(notifier.watchdogInterval().count(), 50);

    // A line break in a status text cannot smuggle in another assignment.
    notifier.status(QStringLiteral("Camera\nSTOPPING=1"));
    EXPECT_EQ(pending(fd), "STATUS=Camera STOPPING=1");

    // An event loop that does not run sends no pings, however long it stalls.
    QThread::msleep(250);
    EXPECT_EQ(pending(fd), "");
    EXPECT_EQ(nextMessage(fd), "WATCHDOG=1");
    EXPECT_EQ(nextMessage(fd), "WATCHDOG=1");

    while (!pending(fd).empty()) {
    }
    notifier.stopping();
    EXPECT_EQ(nextMessage(fd), "STOPPING=1");
    EXPECT_EQ(notifier.watchdogInterval().count(), 0);

    ::close(fd);
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
}

// Root running the window on the service's settings writes the activity log
// beside them: the log it makes, also by rotation, stays the service user's.
TEST(ServiceFolder, LogMadeByRootBelongsToTheServiceUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files to another user";
    constexpr uid_t kService = 65534;
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/service";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kService, kService), 0);
    const std::string path = folder + "/ipcam-recorder.log";
    {
        LogFile log(LogFile::Options{path, 100, 3, false});
        log.append(std::string(60, 'a') + "\n");
        log.append(std::string(60, 'b') + "\n");  // past 100 bytes: rotated first
        log.flush();
    }
    for (const std::string& name : {path, path + ".1"}) {
        struct stat info {};
        ASSERT_EQ(::stat(name.c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_uid, kService) << name;
        EXPECT_EQ(info.st_gid, kService) << name;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
}

// Unattended, a missing recording folder (a disk mounted late, a USB disk
// unplugged) stays in the settings: the recordings go into the fallback
// folder meanwhile, systemd's status line says so, the folder is looked for
// again, and once it is there the next file goes into it.
TEST(HeadlessServiceFolder, AMissingRecordingFolderIsKeptAndUsedOnceItIsThere) {
    QTemporaryDir dir;
    const std::string socketPath = dir.path().toStdString() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    qputenv("NOTIFY_SOCKET", QByteArray::fromStdString(socketPath));
    qunsetenv("WATCHDOG_USEC");
    std::vector<std::string> statuses;
    auto statusSeen = [&](const std::string& text) {
        for (std::string m = pending(fd); !m.empty(); m = pending(fd)) statuses.push_back(m);
        return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };

    sim::SimulatorOptions camera;
    camera.streamPort = e2e::freePort();
    camera.httpPort = e2e::freePort();
    camera.fps = 25;
    sim::SimulatorThread simulator(camera);
    ASSERT_TRUE(simulator.start());
    const QString disk = dir.filePath("disk"), fallback = dir.filePath("fallback");
    ASSERT_TRUE(QDir().mkdir(fallback));
    const std::string settingsPath = dir.filePath("ipcam-recorder.INI").toStdString();
    CameraSettings s = e2e::loopbackSettings(dir, camera.streamPort);
    s.aviDirectory = disk.toStdString();
    s.schedule.bytes.fill(1);  // a Daily block every hour
    SettingsStore(settingsPath).save(s);

    EngineOptions o;
    o.settingsPath = settingsPath;
    o.snapshotPath = dir.filePath("jpeg_view01.jpg").toStdString();
    o.fallbackDirectory = fallback.toStdString();
    o.probePort = camera.httpPort;
    o.timerScale = 0.02;
    auto service = std::make_unique<HeadlessService>(o);
    service->engine().controller().recorder().setFileCutBytes(100 * 1024);  // a new file every few seconds
    service->start();
    auto finishedIn = [](const QString& folder) {
        QStringList files;
        for (const QString& day : QDir(folder).entryList({"????????"}, QDir::Dirs))
            files << QDir(folder + "/" + day).entryList({"*.AVI"}, QDir::Files);
        return files;
    };

    EXPECT_TRUE(e2e::waitUntil([&] { return !finishedIn(fallback).isEmpty(); }, 20000));
    EXPECT_TRUE(statusSeen(", link up, ")) << (statuses.empty() ? "" : statuses.back());
    EXPECT_TRUE(statusSeen(", into " + fallback.toStdString() + ": " + disk.toStdString() + " is missing"));
    CameraSettings stored;
    SettingsStore(settingsPath).load(stored);
    EXPECT_EQ(stored.aviDirectory, disk.toStdString()) << "the missing folder was written out of the settings";

    ASSERT_TRUE(QDir().mkdir(disk));  // the disk is mounted
    EXPECT_TRUE(e2e::waitUntil([&] { return !finishedIn(disk).isEmpty(); }, 20000));
    EXPECT_TRUE(e2e::waitUntil([&] { return statuses.size() > 0 && statusSeen("Recording Daily ") &&
                                            statuses.back().find("missing") == std::string::npos; }, 5000))
        << statuses.back();
    // The status named the files by the names they were saved under.
    const QStringList saved = finishedIn(disk);
    EXPECT_TRUE(std::any_of(saved.begin(), saved.end(), [&](const QString& name) {
        return statusSeen("STATUS=Recording Daily " + name.toStdString() + ", link up, ");
    })) << saved.join(' ').toStdString();
    service.reset();
    ::close(fd);
    qunsetenv("NOTIFY_SOCKET");
}

// The status line never carries a camera's password.
TEST(ServiceStatus, LinkDownReasonWithAnAddressShowsNoPassword) {
    ServiceState state;
    state.linkDown = "no answer from rtsp://admin:s3cret@127.0.0.1:8554/live and http://u:p%40ss@cam/x";
    state.freeMB = 831488;
    const std::string line = serviceStatusLine(state);
    EXPECT_EQ(line, "Idle, link down: no answer from rtsp://admin:***@127.0.0.1:8554/live and http://u:***@cam/x, "
                    "812 GB free");
    // A password pasted with a raw "/" is no address to parse: it goes all the same.
    state.linkDown = "the camera at http://admin:1234/abcd@127.0.0.1:8081/stream is not usable";
    const std::string raw = serviceStatusLine(state);
    EXPECT_EQ(raw.find("1234"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("abcd"), std::string::npos) << raw;
}

}  // namespace
}  // namespace ipcam

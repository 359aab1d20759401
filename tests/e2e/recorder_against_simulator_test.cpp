// The whole program logic (main window, controller, socket, ping worker,
// start-page probe, recorder) against the camera simulator on loopback.
// Timers run 50 times faster than in the program.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QSet>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "frontends/window/Unit1.h"
#include "engine/engine_texts.h"
#include "engine/recorder_engine.h"
#include "camera/stream_protocol.h"
#include "recording/disk_writer.h"
#include "e2e_support.h"
#include "ipcam_sim/simulator_thread.h"
#include "playback/recorded_file.h"
#include "recording/avi_writer.h"
#include "settings/settings_store.h"
#include "support/avi_oracle.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace ipcam {
namespace {

using e2e::freePort;
using e2e::waitUntil;

struct EndToEnd : ::testing::Test {
    QTemporaryDir dir;
    sim::SimulatorOptions simOptions;
    std::unique_ptr<sim::SimulatorThread> simulator;
    std::vector<std::string> warnings;
    std::unique_ptr<TForm1> form;

    void startSimulator() {
        simulator = std::make_unique<sim::SimulatorThread>(simOptions);
        QString error;
        ASSERT_TRUE(simulator->start(&error)) << error.toStdString();
    }

    void SetUp() override {
        simOptions.streamPort = freePort();
        simOptions.httpPort = freePort();
        simOptions.fps = 25;
        simOptions.name = "Front Door";
        startSimulator();

        // The settings file points at the simulator before anything starts.
        SettingsStore store(dir.filePath("ipcam-recorder.INI").toStdString());
        store.save(e2e::loopbackSettings(dir, simOptions.streamPort));

        TForm1::Options o = e2e::loopbackOptions(dir, simOptions.httpPort);
        o.warningHook = [this](const std::string& t) { warnings.push_back(t); };
        o.setupDialogHook = [] {};
        form = std::make_unique<TForm1>(o);
        form->activateFirstTime();
    }

    void TearDown() override {
        form.reset();
        simulator.reset();
    }

    std::string diagnostics() {
        uint64_t pictures = 0;
        simulator->invoke([&](sim::CameraSimulator& s) { pictures = s.picturesSent(); });
        return "simulator sent " + std::to_string(pictures) + " pictures; status \"" + previewInfo() + "\", link \"" +
               linkInfo() + "\"";
    }

    std::string previewInfo() const { return form->PreviewInfo->text().toStdString(); }
    std::string linkInfo() const { return form->LinkInfo->text().toStdString(); }
};

TEST_F(EndToEnd, ShowsLivePicturesAndThePreviewRate) {
    ASSERT_TRUE(waitUntil([&] { return !form->engine().preview().isNull(); })) << diagnostics();
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; })) << previewInfo();
    EXPECT_EQ(linkInfo(), "Front Door");
    EXPECT_EQ(form->engine().preview().size(), QSize(160, 120));
    EXPECT_TRUE(form->Record1->isVisible() || !form->isVisible());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(EndToEnd, RecordAndStopWriteAPlayableFile) {
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }));
    form->Record1->click();
    ASSERT_TRUE(waitUntil([&] { return form->engine().controller().recorder().session().RecordFrames >= 10; }))
        << diagnostics() << (warnings.empty() ? "" : "; warning: " + warnings[0]);
    form->RecordStop1->click();
    ASSERT_TRUE(waitUntil([&] { return form->engine().controller().recorder().session().RecordKind == 0; }));
    form->engine().controller().recorder().settle();  // the file is written on the recording's thread

    QDir root(dir.path());
    QStringList days = root.entryList({"????????"}, QDir::Dirs);
    ASSERT_EQ(days.size(), 1);
    QStringList files = QDir(root.filePath(days[0])).entryList({"*T.AVI"}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    RecordedFile file;
    ASSERT_EQ(file.openRecordedFile(QDir(root.filePath(days[0])).filePath(files[0])),
              RecordedFile::OpenStatus::Opened);
    EXPECT_GE(file.frameCount(), 10);
    EXPECT_EQ(file.width(), 160u);
    QByteArray picture;
    ASSERT_TRUE(file.readPicture(0, picture));
    EXPECT_FALSE(QImage::fromData(picture).isNull());
}

// Every sync of the disk takes 1.5 s (a busy USB disk): the pictures keep
// arriving, showing and being recorded one by one meanwhile.
TEST_F(EndToEnd, ASlowDiskHoldsUpNoPicture) {
    DiskHooks slow;
    // IPCAM_SLOW_SYNC_MS=0 gives the same run on the plain disk, to compare.
    const char* env = std::getenv("IPCAM_SLOW_SYNC_MS");
    const int syncMs = env ? std::atoi(env) : 1500;
    slow.sync = [syncMs](int fd, bool dataOnly) {
        std::this_thread::sleep_for(std::chrono::milliseconds(syncMs));
        return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
    };
    form->engine().controller().recorder().setDiskHooks(slow);
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }));
    form->Record1->click();
    ASSERT_TRUE(waitUntil([&] { return form->engine().controller().recorder().session().RecordKind != 0; }));
    uint64_t before = 0, after = 0;
    simulator->invoke([&](sim::CameraSimulator& s) { before = s.picturesSent(); });
    QElapsedTimer t;
    t.start();
    waitUntil([&] { return t.elapsed() >= 4000; });
    simulator->invoke([&](sim::CameraSimulator& s) { after = s.picturesSent(); });
    form->RecordStop1->click();
    ASSERT_TRUE(waitUntil([&] { return form->engine().controller().recorder().session().RecordKind == 0; }));
    form->engine().controller().recorder().settle();
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    EXPECT_EQ(previewInfo().find("Fail"), std::string::npos) << previewInfo();  // the link never timed out

    const QStringList days = QDir(dir.path()).entryList({"????????"}, QDir::Dirs);
    ASSERT_EQ(days.size(), 1);
    const QDir day(QDir(dir.path()).filePath(days[0]));
    const QStringList files = day.entryList({"*T.AVI"}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    RecordedFile file;
    ASSERT_EQ(file.openRecordedFile(day.filePath(files[0])), RecordedFile::OpenStatus::Opened);
    // What was sent while recording, give or take the pictures in flight at
    // the two ends.
    EXPECT_GE(file.frameCount() + 3, static_cast<int>(after - before)) << diagnostics();
    const QByteArray start("\xFF\xD8\xFF\xE0", 4);
    for (int i = 0; i < file.frameCount(); ++i) {
        QByteArray picture;
        ASSERT_TRUE(file.readPicture(i, picture));
        EXPECT_EQ(picture.count(start), 1) << "picture " << i << " holds more than one";
    }
}

TEST_F(EndToEnd, AStalledStreamIsRebuiltByItself) {
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }));
    simulator->invoke([](sim::CameraSimulator& s) { s.stall(); });
    ASSERT_TRUE(waitUntil([&] { return previewInfo() == "Fail to connect to IP CAM! Reconnect!!"; }));
    EXPECT_TRUE(form->Reload1->isVisibleTo(form.get()));
    simulator->invoke([](sim::CameraSimulator& s) { s.resume(); });
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; })) << previewInfo();
}

TEST_F(EndToEnd, AStoppedCameraGoesOfflineAndReloadBringsItBack) {
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }));
    simulator.reset();  // the camera goes away
    ASSERT_TRUE(waitUntil([&] { return linkInfo() == "IP CAM(127.0.0.1) is off-line."; })) << linkInfo();
    EXPECT_TRUE(form->Reload1->isVisibleTo(form.get()));

    startSimulator();
    form->Reload1->click();
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; })) << previewInfo();
    EXPECT_EQ(linkInfo(), "Front Door");
}

TEST_F(EndToEnd, ACameraBackFromAnOutageIsRecordedAgainWithoutAClick) {
    // Daily recording in every hour of the week.
    form.reset();
    SettingsStore store(dir.filePath("ipcam-recorder.INI").toStdString());
    CameraSettings s;
    store.load(s);
    s.schedule.bytes.fill(1);
    store.save(s);
    TForm1::Options o = e2e::loopbackOptions(dir, simOptions.httpPort);
    o.warningHook = [this](const std::string& t) { warnings.push_back(t); };
    o.setupDialogHook = [] {};
    form = std::make_unique<TForm1>(o);
    form->activateFirstTime();
    const RecordingSession& session = form->engine().controller().recorder().session();
    ASSERT_TRUE(waitUntil([&] { return (session.RecordKind & kDaily) && session.RecordFrames >= 3; }))
        << diagnostics();

    simulator.reset();  // stream and start page gone, as in a reboot
    ASSERT_TRUE(waitUntil([&] { return linkInfo() == "IP CAM(127.0.0.1) is off-line."; })) << linkInfo();
    // Off-line for longer than one give-up (20 s in the program, 0.4 s here).
    waitUntil([] { return false; }, 800);
    EXPECT_TRUE(form->Reload1->isVisibleTo(form.get()));
    EXPECT_EQ(session.RecordKind, 0);

    startSimulator();  // back on the same ports; nobody clicks
    ASSERT_TRUE(waitUntil([&] { return (session.RecordKind & kDaily) && session.RecordFrames >= 3; }))
        << diagnostics();
    EXPECT_EQ(linkInfo(), "Front Door");
    EXPECT_TRUE(warnings.empty());
}

// A picture cut out of the stream: one JPEG start, and the boundary line at
// its end only.
bool alone(const QByteArray& picture) {
    static const QByteArray start("\xFF\xD8\xFF\xE0", 4);
    return picture.startsWith(start) && picture.indexOf(start, 1) < 0 && picture.endsWith(sim::kBoundaryLine) &&
           picture.indexOf(sim::kBoundaryLine) == picture.size() - sim::kBoundaryLine.size();
}

TEST_F(EndToEnd, PicturesSplitOrJoinedByTheNetworkAreRecordedAloneAndUnchanged) {
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }));
    const RecordingSession& session = form->engine().controller().recorder().session();
    for (sim::WriteMode mode : {sim::WriteMode::Split, sim::WriteMode::Joined}) {
        simulator->invoke([mode](sim::CameraSimulator& s) {
            s.setKeepSent(true);
            s.setWriteMode(mode);
        });
        form->Record1->click();
        ASSERT_TRUE(waitUntil([&] { return session.RecordFrames >= 25; })) << diagnostics();
        form->RecordStop1->click();
        ASSERT_TRUE(waitUntil([&] { return session.RecordKind == 0; }));
    }
    form->engine().controller().recorder().settle();  // the files are written on the recording's thread
    int files = 0, checked = 0;
    for (QDirIterator it(dir.path(), {"*.AVI"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        RecordedFile file;
        ASSERT_EQ(file.openRecordedFile(it.next()), RecordedFile::OpenStatus::Opened);
        ++files;
        for (int i = 0; i < static_cast<int>(file.frameCount()); ++i) {
            QByteArray picture;
            ASSERT_TRUE(file.readPicture(i, picture));
            if (picture.endsWith(QByteArray("\n\0", 2))) picture.chop(1);  // the file pads odd sizes
            EXPECT_TRUE(alone(picture)) << "picture " << i << " of " << picture.size() << " bytes: "
                                        << picture.left(6).toHex().toStdString() << " .. "
                                        << picture.right(12).toHex().toStdString();
            bool sent = false;
            simulator->invoke([&](sim::CameraSimulator& s) { sent = s.wasSent(picture); });
            EXPECT_TRUE(sent) << "picture " << i << " is not a picture the camera sent";
            ++checked;
        }
    }
    EXPECT_EQ(files, 2);
    EXPECT_GE(checked, 50);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(EndToEnd, ABoxFromThePicturePathStopsNeitherTheStreamNorTheWatchdog) {
    // Manual recording on a drive without room: the recorder's box opens
    // from the picture path and stays open three times as long as the
    // watchdog's 60 ticks (1.2 s here), in a real nested event loop.
    struct Space final : FreeSpaceQuery {
        std::atomic<uint32_t> mb{10240};
        uint32_t freeSpaceMB(const std::string&) override { return mb; }
    } space;
    form.reset();
    TForm1::Options o = e2e::loopbackOptions(dir, simOptions.httpPort);
    o.freeSpace = &space;
    o.setupDialogHook = [] {};
    uint32_t framesAtOpen = 0, framesAtClose = 0;
    uint64_t sentAtOpen = 0, sentAtClose = 0;
    int glued = 0, seen = 0;
    o.warningHook = [&](const std::string& t) {
        warnings.push_back(t);
        const LinkSession& s = form->engine().controller().link();
        simulator->invoke([&](sim::CameraSimulator& c) { sentAtOpen = c.picturesSent(); });
        framesAtOpen = s.PreviewFrames;
        QEventLoop box;
        QTimer look;  // every picture shown while the box is open
        QObject::connect(&look, &QTimer::timeout, [&] {
            const QByteArray shown(reinterpret_cast<const char*>(s.FrameBuffer.data()),
                                   static_cast<qsizetype>(s.FrameBuffer.size()));
            ++seen;
            glued += alone(shown) ? 0 : 1;
        });
        look.start(5);
        QTimer::singleShot(3600, &box, &QEventLoop::quit);
        box.exec();
        framesAtClose = s.PreviewFrames;
        simulator->invoke([&](sim::CameraSimulator& c) { sentAtClose = c.picturesSent(); });
    };
    form = std::make_unique<TForm1>(o);
    form->activateFirstTime();
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }));
    int connections = 0;
    simulator->invoke([&](sim::CameraSimulator& c) { connections = c.connectionCount(); });

    space.mb = 100;
    form->Record1->click();
    ASSERT_TRUE(waitUntil([&] { return framesAtClose != 0; }, 20000)) << diagnostics();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "HDD Free Space is not enough, so Manual Record stops.");
    int connectionsAfter = 0;
    simulator->invoke([&](sim::CameraSimulator& c) { connectionsAfter = c.connectionCount(); });
    EXPECT_EQ(connectionsAfter, connections);  // the link was never rebuilt
    EXPECT_NE(previewInfo(), "Fail to connect to IP CAM! Reconnect!!");
    // 25 pictures a second for 3.6 s: every one reached the window.
    const int64_t sent = static_cast<int64_t>(sentAtClose - sentAtOpen);
    const int64_t shown = static_cast<int64_t>(framesAtClose) - framesAtOpen;
    EXPECT_GE(sent, 60);
    EXPECT_LE(sent - shown, 5) << sent << " sent, " << shown << " reached the window";
    EXPECT_GT(seen, 20);
    EXPECT_EQ(glued, 0);
    form.reset();  // before the free-space query and the hook's locals go
}

TEST_F(EndToEnd, WrongPasswordAsksThreeTimesThenEndsTheProgram) {
    form.reset();
    SettingsStore store(dir.filePath("ipcam-recorder.INI").toStdString());
    CameraSettings s;
    store.load(s);
    s.cameraPassword = "wrong";
    store.save(s);

    int dialogs = 0;
    TForm1::Options o = e2e::loopbackOptions(dir, simOptions.httpPort);
    o.warningHook = [this](const std::string& t) { warnings.push_back(t); };
    o.setupDialogHook = [&] { ++dialogs; };
    form = std::make_unique<TForm1>(o);
    form->activateFirstTime();
    ASSERT_TRUE(waitUntil([&] { return warnings.size() >= 4; }));
    EXPECT_EQ(dialogs, 3);
    for (const auto& w : warnings) EXPECT_EQ(w, "Please enter correct password!!");
    EXPECT_TRUE(form->engine().closed());  // the fourth box closed the program
}

// The engine alone, no window, as a front end sees it: commands in, signals
// out, on a settable clock and free space.
struct EngineAlone : ::testing::Test {
    struct Clock final : ipcam::Clock {
        LocalDateTime current = makeDateTime(2006, 10, 12, 15, 30, 0);  // a Thursday
        LocalDateTime now() const override { return current; }
    };
    // Asked from the recording's thread too.
    struct FreeSpace final : FreeSpaceQuery {
        std::atomic<uint32_t> mb{10240};
        uint32_t freeSpaceMB(const std::string&) override { return mb; }
    };

    QTemporaryDir dir;
    sim::SimulatorOptions simOptions;
    std::unique_ptr<sim::SimulatorThread> simulator;
    Clock clock;
    FreeSpace freeSpace;
    std::vector<std::string> warnings;
    std::unique_ptr<RecorderEngine> engine;
    double timerScale = 0.02;
    int linkUps = 0;  // times the link came up
    bool linkWasUp = false;

    EngineAlone() { simOptions.fps = 25; }

    void start(const std::function<void(CameraSettings&)>& edit = {}) {
        simOptions.streamPort = freePort();
        simOptions.httpPort = freePort();
        simulator = std::make_unique<sim::SimulatorThread>(simOptions);
        QString error;
        ASSERT_TRUE(simulator->start(&error)) << error.toStdString();
        startEngine(edit);
    }

    // The engine alone, its settings edited by `edit` (a camera of the
    // test's own).
    void startEngine(const std::function<void(CameraSettings&)>& edit) {
        CameraSettings s = e2e::loopbackSettings(dir, simOptions.streamPort);
        if (edit) edit(s);
        SettingsStore(dir.filePath("ipcam-recorder.INI").toStdString()).save(s);

        EngineOptions o;
        o.settingsPath = dir.filePath("ipcam-recorder.INI").toStdString();
        o.snapshotPath = dir.filePath("jpeg_view01.jpg").toStdString();
        o.probePort = simOptions.httpPort;
        o.timerScale = timerScale;
        o.clock = &clock;
        o.freeSpace = &freeSpace;
        engine = std::make_unique<RecorderEngine>(o);
        linkUps = 0;
        linkWasUp = false;
        QObject::connect(engine.get(), &RecorderEngine::engineEvent, [this](const EngineEvent& e) {
            if (isWarning(e.code)) warnings.push_back(eventText(e));
        });
        // Also while the engine is being destroyed (it closes the link).
        QObject::connect(engine.get(), &RecorderEngine::stateChanged, [this, e = engine.get()] {
            const bool up = e->state().link == LinkState::Up;
            linkUps += up && !linkWasUp;
            linkWasUp = up;
        });
        engine->start();
    }

    // The events a window shows in a "Warning!" box.
    static bool isWarning(EngineCode code) {
        return code == EngineCode::SignInRefused || code == EngineCode::RecordingStopped ||
               code == EngineCode::FolderBusy || code == EngineCode::FolderMissing ||
               code == EngineCode::AlarmMailFailed;
    }
    bool linkUp() const { return engine->state().link == LinkState::Up; }
    std::string linkInfo() const { return linkLineText(engine->state()); }
    std::string previewInfo() const { return statusLineText(engine->state()); }

    void TearDown() override {
        engine.reset();
        simulator.reset();
    }

    const RecordingSession& rec() { return engine->controller().recorder().session(); }
    void simulate(void (sim::CameraSimulator::*command)()) {
        simulator->invoke([command](sim::CameraSimulator& c) { (c.*command)(); });
    }
};

// The link is lost while a Daily recording runs and the finish finds no
// room: the give-up is handled when the finish reports it, not when the
// camera is back, so the hour it happened in is latched and a later hour
// records.
TEST_F(EngineAlone, ANoRoomFinishAfterTheLinkIsLostIsHandledWhenItHappens) {
    start([](CameraSettings& s) {
        s.schedule.at(4, 15) = 1;
        s.schedule.at(4, 17) = 1;
    });
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kDaily && rec().RecordFrames >= 3; }));
    freeSpace.mb = 100;
    simulate(&sim::CameraSimulator::stall);  // the link watchdog ends the recording
    ASSERT_TRUE(waitUntil([&] { return !warnings.empty(); }, 5000)) << "no warning while no picture comes";
    EXPECT_EQ(warnings[0].rfind("HDD Free Space is not enough, so Daily Record stops.", 0), 0u) << warnings[0];
    EXPECT_TRUE(rec().BlockHandled);
    EXPECT_EQ(rec().BlockHandledTime.hour, 15);
    EXPECT_FALSE(linkUp());

    clock.current = makeDateTime(2006, 10, 12, 17, 5, 0);
    freeSpace.mb = 10240;
    simulate(&sim::CameraSimulator::resume);
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kDaily && rec().RecordFrames >= 3; }));
    EXPECT_EQ(rec().RecordStartTime.hour, 17);
    EXPECT_EQ(warnings.size(), 1u);
}

// Every picture the camera sends while a Daily recording runs is in exactly
// one file, in order: across the 600-second cut, a connection the camera
// closes and a stall the link watchdog ends (the first picture of each
// connection begins a file, the last one before the stall ends one), each
// file at the camera's rate.
TEST_F(EngineAlone, EveryPictureSentWhileRecordingIsInExactlyOneFile) {
    const QString sentPath = dir.filePath("sent.bin");
    simOptions.keepSentFile = sentPath;
    simOptions.fps = 10;  // a connection's reply header and its first picture come apart
    start([](CameraSettings& s) { s.schedule.bytes.fill(1); });
    const auto recorded = [&](int frames) {
        return waitUntil([&] { return rec().RecordKind == kDaily && rec().RecordFrames >= static_cast<uint32_t>(frames); });
    };
    ASSERT_TRUE(recorded(10));
    clock.current = makeDateTime(2006, 10, 12, 15, 40, 1);  // the next picture ends the first file
    ASSERT_TRUE(waitUntil([&] { return rec().RecordStartTime == TimeOfDay{15, 40, 1}; }));
    ASSERT_TRUE(recorded(10));
    // The camera goes away (once what it sent has arrived: its reset would
    // throw away what is still on the way) and comes back.
    simulate(&sim::CameraSimulator::stall);
    waitUntil([] { return false; }, 300);
    clock.current = makeDateTime(2006, 10, 12, 15, 41, 0);
    simulate(&sim::CameraSimulator::closeConnections);
    ASSERT_TRUE(waitUntil([&] { return !linkUp(); }));
    simulate(&sim::CameraSimulator::resume);
    ASSERT_TRUE(waitUntil([&] { return linkUp(); }));
    ASSERT_TRUE(recorded(10));
    simulate(&sim::CameraSimulator::stall);
    ASSERT_TRUE(waitUntil([&] { return !linkUp(); }, 5000));
    waitUntil([] { return false; }, 300);  // the camera sees the connection go
    clock.current = makeDateTime(2006, 10, 12, 15, 42, 0);
    simulate(&sim::CameraSimulator::resume);
    ASSERT_TRUE(waitUntil([&] { return linkUp(); }));
    ASSERT_TRUE(recorded(10));
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording; }));
    engine->controller().recorder().settle();

    QStringList files;
    for (QDirIterator it(dir.path(), {"*.AVI"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    files.sort();
    ASSERT_EQ(files.size(), 4) << files.join(' ').toStdString();
    std::vector<QByteArray> inFiles;
    for (const QString& path : files) {
        RecordedFile file;
        ASSERT_EQ(file.openRecordedFile(path), RecordedFile::OpenStatus::Opened);
        // Ten pictures a second, also in the file the stall ended: its
        // length is its pictures', not the seconds counted while none came.
        EXPECT_GT(file.frameDuration(), 70000u) << path.toStdString();
        EXPECT_LT(file.frameDuration(), 140000u) << path.toStdString();
        for (int i = 0; i < static_cast<int>(file.frameCount()); ++i) {
            QByteArray picture;
            ASSERT_TRUE(file.readPicture(i, picture));
            if (picture.endsWith(QByteArray("\n\0", 2))) picture.chop(1);  // the file pads odd sizes
            inFiles.push_back(picture);
        }
    }
    const std::vector<QByteArray> sent = e2e::readSent(sentPath);
    ASSERT_GE(sent.size(), inFiles.size());
    // The camera's first picture begins the first file; from there on the
    // files hold what it sent, picture for picture.
    ASSERT_FALSE(inFiles.empty());
    EXPECT_EQ(inFiles.front(), sent.front());
    size_t differ = 0;
    while (differ < inFiles.size() && inFiles[differ] == sent[differ]) ++differ;
    EXPECT_EQ(differ, inFiles.size()) << "the files hold " << inFiles.size() << " pictures; the camera sent "
                                      << sent.size() << "; they part at " << differ;
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// A box is open (its own nested event loop, as a modal box runs one) while
// the timers go on: a box raised by the recorder never opens inside Timer1's
// handler, which Qt would not run again until the box is closed.
TEST_F(EngineAlone, TimerTicksGoOnWhileABoxIsOpen) {
    start();
    int ticks = 0, ticksInBox = -1;
    QObject::connect(engine->timer(TimerId::Timer1), &QTimer::timeout, [&] { ++ticks; });
    // As a window opens its box: from the event loop, not inside the
    // handler that reported the event.
    QObject::connect(engine.get(), &RecorderEngine::engineEvent, engine.get(), [&](const EngineEvent& e) {
        if (e.code != EngineCode::RecordingStopped) return;
        const int before = ticks;
        QEventLoop box;
        QTimer::singleShot(400, &box, &QEventLoop::quit);  // Timer1 ticks every 20 ms here
        box.exec();
        ticksInBox = ticks - before;
    }, Qt::QueuedConnection);
    DiskHooks slow;  // the finish reports after the stream has stopped
    slow.sync = [](int fd, bool dataOnly) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
    };
    engine->controller().recorder().setDiskHooks(slow);
    ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }));
    engine->record();
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kManual && rec().RecordFrames >= 3; }));
    freeSpace.mb = 100;
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording; }));  // the finish is queued
    simulate(&sim::CameraSimulator::stall);  // no picture comes to handle its outcome
    ASSERT_TRUE(waitUntil([&] { return ticksInBox >= 0; }, 5000));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("HDD Free Space is not enough, so Manual Record stops.", 0), 0u) << warnings[0];
    EXPECT_GE(ticksInBox, 8);
}

// A standard MJPEG camera over HTTP (Camera_URL), in the framings (a
// boundary declared or not), sign-ins and picture sizes (up to 3840 x 2160)
// cameras use: every recorded picture is exactly one JPEG the camera sent
// (its keep-sent file), FF D8 to FF D9, nothing of the part headers or
// boundaries; the file names the pictures' own size.
TEST_F(EngineAlone, StandardMjpegCamerasAreRecordedPictureForPicture) {
    struct Case {
        const char* name;
        std::function<void(sim::SimulatorOptions&)> camera;
    };
    const Case cases[] = {
        {"plain", [](sim::SimulatorOptions&) {}},
        {"odd framing, chunked under 1.0, Exif, split writes",
         [](sim::SimulatorOptions& o) {
             o.mjpeg.quoted = o.mjpeg.dashedDeclaration = true;
             o.mjpeg.crlfBeforeDelimiter = o.mjpeg.firstDelimiter = o.mjpeg.contentLength = false;
             o.mjpeg.chunked = true;
             o.mjpeg.emptyPartEvery = 2;
             o.jpegFormat = sim::JpegFormat::Exif;
             o.writeMode = sim::WriteMode::Split;
         }},
        {"Basic, chunked 1.1, joined writes",
         [](sim::SimulatorOptions& o) {
             o.auth = sim::MjpegAuth::Basic;
             o.mjpeg.chunked = o.mjpeg.http11 = true;
             o.writeMode = sim::WriteMode::Joined;
         }},
        {"Digest", [](sim::SimulatorOptions& o) { o.auth = sim::MjpegAuth::Digest; }},
        {"ffmpeg's and VLC's servers: application/octet-stream, no boundary declared",
         [](sim::SimulatorOptions& o) {
             o.mjpeg.contentType = QByteArray("application/octet-stream");
             o.mjpeg.boundary = "ffmpeg";
         }},
        {"multipart with no boundary declared, no first delimiter, none after a CRLF, chunked, split writes",
         [](sim::SimulatorOptions& o) {
             o.mjpeg.contentType = QByteArray("multipart/x-mixed-replace");
             o.mjpeg.crlfBeforeDelimiter = o.mjpeg.firstDelimiter = o.mjpeg.contentLength = false;
             o.mjpeg.chunked = true;
             o.writeMode = sim::WriteMode::Split;
         }},
        {"Digest without qop",
         [](sim::SimulatorOptions& o) {
             o.auth = sim::MjpegAuth::Digest;
             o.digestQop = false;
         }},
        {"1920 x 1080",
         [](sim::SimulatorOptions& o) {
             o.pictureSize = QSize(1920, 1080);
             o.fps = 10;
         }},
        {"3840 x 2160",
         [](sim::SimulatorOptions& o) {
             o.pictureSize = QSize(3840, 2160);
             o.fps = 5;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.reset();
        simulator.reset();
        warnings.clear();
        QTemporaryDir recordings;
        simOptions = {};
        simOptions.fps = 25;
        simOptions.mjpegPath = "/stream";
        simOptions.pictureSize = QSize(480, 272);  // not a size the settings know
        simOptions.keepSentFile = recordings.filePath("sent.bin");
        c.camera(simOptions);
        const QSize size = simOptions.pictureSize;
        start([&](CameraSettings& s) {
            s.cameraUrl = "http://admin:pxwqe@127.0.0.1:" + std::to_string(simOptions.streamPort) + "/stream";
            s.aviDirectory = recordings.path().toStdString();
            s.resolution = 1;
        });
        ASSERT_TRUE(waitUntil([&] { return previewInfo().rfind("Preview: ", 0) == 0; }))
            << linkInfo() << " / " << previewInfo();
        EXPECT_EQ(linkInfo(), "127.0.0.1");
        engine->record();
        ASSERT_TRUE(waitUntil([&] { return rec().RecordFrames >= 12; }));
        engine->stop();
        ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording; }));
        engine->controller().recorder().settle();
        const std::vector<QByteArray> sentList = e2e::readSent(simOptions.keepSentFile);
        const QSet<QByteArray> sent(sentList.begin(), sentList.end());
        int checked = 0;
        for (QDirIterator it(recordings.path(), {"*.AVI"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            QFile in(path);
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            const QByteArray all = in.readAll();
            const test::Bytes bytes(all.begin(), all.end());
            EXPECT_TRUE(test::isValidAvi(bytes)) << path.toStdString();
            const test::AviRecording file = test::readAvi(bytes);
            EXPECT_EQ(file.width, static_cast<uint32_t>(size.width()));  // the pictures' own size
            EXPECT_EQ(file.height, static_cast<uint32_t>(size.height()));
            // Another player reads it whole: size and every picture.
            test::ChildProcess probe;
            std::string said;
            ASSERT_TRUE(probe.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                "-show_entries", "stream=width,height,nb_read_frames", "-of",
                                                "csv=p=0", path.toStdString()}))
                << "ffprobe (package ffmpeg) did not run";
            EXPECT_EQ(probe.finish(std::chrono::seconds(30), &said), 0);
            EXPECT_EQ(QString::fromStdString(said).trimmed(),
                      QString("%1,%2,%3").arg(size.width()).arg(size.height()).arg(file.pictures.size()));
            for (size_t i = 0; i < file.pictures.size(); ++i, ++checked) {
                QByteArray picture(reinterpret_cast<const char*>(file.pictures[i].data()),
                                   static_cast<qsizetype>(file.pictures[i].size()));
                if (picture.endsWith(QByteArray("\xFF\xD9\0", 3))) picture.chop(1);  // the file pads odd sizes
                EXPECT_TRUE(sent.contains(picture)) << "picture " << i << ": " << picture.left(4).toHex().toStdString() << " .. "
                                  << picture.right(4).toHex().toStdString();
            }
        }
        EXPECT_GE(checked, 12);
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
}

// A camera that answers each GET with one picture, at an address that
// names a picture or at any other (known then by its first answer, which is
// recorded too): asked again on a connection kept alive, never more often
// than Camera_Snapshot_Rate, and every picture it answered is recorded
// unchanged.
TEST_F(EngineAlone, SnapshotCamerasArePolledAtTheirRateAndRecordedPictureForPicture) {
    for (const char* path : {"/snapshot.jpg", "/cgi-bin/image"}) {
        SCOPED_TRACE(path);
        const bool named = std::string(path) == "/snapshot.jpg";
        engine.reset();
        simulator.reset();
        test::LogCapture log;
        QTemporaryDir recordings;
        simOptions.mjpegPath = path;
        simOptions.snapshot = true;
        simOptions.auth = sim::MjpegAuth::Digest;
        simOptions.markPictures = true;  // each picture unique
        simOptions.keepSentFile = recordings.filePath("sent.bin");
        constexpr int kRate = 10;
        start([&](CameraSettings& s) {
            s.cameraUrl = "http://admin:pxwqe@127.0.0.1:" + std::to_string(simOptions.streamPort) + path;
            s.aviDirectory = recordings.path().toStdString();
            s.snapshotRate = kRate;
            s.schedule.at(4, 15) = 1;
        });
        ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kDaily && rec().RecordFrames >= 5; }))
            << linkInfo() << " / " << previewInfo();
        // The pictures answered over two seconds: the rate's worth, within a factor 2.
        const size_t before = e2e::readSent(simOptions.keepSentFile).size();
        QElapsedTimer window;
        window.start();
        waitUntil([] { return false; }, 2000);
        const size_t answered = e2e::readSent(simOptions.keepSentFile).size() - before;
        const double expected = kRate * static_cast<double>(window.elapsed()) / 1000.0;
        EXPECT_LE(answered, 2 * expected);
        EXPECT_GE(answered, expected / 2);
        engine->stop();
        ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording; }));
        engine->controller().recorder().settle();
        int connections = 0;
        simulator->invoke([&](sim::CameraSimulator& c) { connections = c.connectionCount(); });
        // The challenge's, then one kept alive; when the address names no
        // picture, the stream asked for was answered with one picture
        // before it, and the polling signs in as that one learnt to.
        EXPECT_EQ(connections, named ? 2 : 3);

        const std::vector<QByteArray> sentList = e2e::readSent(simOptions.keepSentFile);
        ASSERT_FALSE(sentList.empty());
        const QSet<QByteArray> sent(sentList.begin(), sentList.end());
        QSet<QByteArray> recorded;
        for (QDirIterator it(recordings.path(), {"*.AVI"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            QFile in(it.next());
            ASSERT_TRUE(in.open(QIODevice::ReadOnly));
            const QByteArray all = in.readAll();
            const test::AviRecording file = test::readAvi(test::Bytes(all.begin(), all.end()));
            for (const auto& p : file.pictures) {
                QByteArray picture(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size()));
                if (picture.endsWith(QByteArray("\xFF\xD9\0", 3))) picture.chop(1);  // the file pads odd sizes
                EXPECT_TRUE(sent.contains(picture)) << picture.size() << " bytes";
                EXPECT_FALSE(recorded.contains(picture)) << "recorded twice";
                recorded.insert(picture);
            }
        }
        EXPECT_GE(recorded.size(), 20);
        EXPECT_TRUE(recorded.contains(sentList.front())) << "the first picture is not recorded";
        const std::string said = log.text();
        const std::string known = "answers one picture a request: it is polled as a snapshot camera";
        EXPECT_EQ(said.find(known) != std::string::npos, !named) << said;
        EXPECT_EQ(said.find(known, said.find(known) + 1), std::string::npos) << "said twice";
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
}

// A camera's second, small stream is the preview while its large one is
// recorded picture for picture; when the small one stops, the preview comes
// from the large one at once and the recording goes on, the link untouched.
TEST_F(EngineAlone, APreviewStreamIsShownWhileTheMainStreamIsRecorded) {
    test::LogCapture log;
    QTemporaryDir recordings;
    simOptions.mjpegPath = "/main";
    simOptions.pictureSize = QSize(640, 480);
    simOptions.keepSentFile = recordings.filePath("sent.bin");
    sim::SimulatorOptions small;
    small.fps = 25;
    small.mjpegPath = "/small";
    small.pictureSize = QSize(160, 120);
    small.streamPort = freePort();
    small.httpPort = freePort();
    auto previewCamera = std::make_unique<sim::SimulatorThread>(small);
    QString error;
    ASSERT_TRUE(previewCamera->start(&error)) << error.toStdString();
    start([&](CameraSettings& s) {
        s.cameraUrl = "http://127.0.0.1:" + std::to_string(simOptions.streamPort) + "/main";
        s.previewUrl = "http://127.0.0.1:" + std::to_string(small.streamPort) + "/small";
        s.aviDirectory = recordings.path().toStdString();
        s.resolution = 0;  // a 640 x 480 preview area: the main stream would fill it
    });
    ASSERT_TRUE(waitUntil([&] { return linkUp() && engine->preview().size() == QSize(160, 120); }))
        << linkInfo() << " / " << previewInfo();
    engine->record();
    ASSERT_TRUE(waitUntil([&] { return rec().RecordFrames >= 10; }));
    EXPECT_EQ(engine->preview().size(), QSize(160, 120));

    previewCamera.reset();
    ASSERT_TRUE(waitUntil([&] { return engine->preview().size() == QSize(640, 480); }));
    const uint32_t before = rec().RecordFrames;
    ASSERT_TRUE(waitUntil([&] { return rec().RecordFrames >= before + 10; }));
    EXPECT_TRUE(linkUp());
    EXPECT_EQ(linkUps, 1);
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording; }));
    engine->controller().recorder().settle();

    const std::vector<QByteArray> sentList = e2e::readSent(simOptions.keepSentFile);
    const QSet<QByteArray> sent(sentList.begin(), sentList.end());
    int files = 0;
    for (QDirIterator it(recordings.path(), {"*.AVI"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile in(it.next());
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray all = in.readAll();
        const test::AviRecording file = test::readAvi(test::Bytes(all.begin(), all.end()));
        EXPECT_EQ(file.width, 640u);
        EXPECT_GE(file.pictures.size(), 20u);  // one file, across the preview's switch
        for (const auto& p : file.pictures) {
            QByteArray picture(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size()));
            if (picture.endsWith(QByteArray("\xFF\xD9\0", 3))) picture.chop(1);  // the file pads odd sizes
            EXPECT_TRUE(sent.contains(picture));
        }
        ++files;
    }
    EXPECT_EQ(files, 1);
    const std::string said = log.text();
    const std::string line = ":" + std::to_string(small.streamPort) + "/small failed: ";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << "said once";
    EXPECT_NE(said.find("The preview stream "), std::string::npos);
    EXPECT_NE(said.find("; the preview comes from the main stream"), std::string::npos);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// What a standard camera that does not stream says is shown and logged:
// the wrong password names the camera, a wrong path says what came back.
TEST_F(EngineAlone, StandardCameraRefusalsSayWhatCameBack) {
    simOptions.mjpegPath = "/stream";
    simOptions.auth = sim::MjpegAuth::Digest;
    start([&](CameraSettings& s) {
        s.cameraUrl = "http://admin:wrong@127.0.0.1:" + std::to_string(simOptions.streamPort) + "/stream";
    });
    ASSERT_TRUE(waitUntil([&] { return !warnings.empty(); }));
    EXPECT_EQ(warnings[0], "The camera at 127.0.0.1:" + std::to_string(simOptions.streamPort) +
                               " refused the user name or password");

    engine.reset();
    warnings.clear();
    simulator.reset();
    simOptions.auth = sim::MjpegAuth::None;
    start([&](CameraSettings& s) {
        s.cameraUrl = "http://127.0.0.1:" + std::to_string(simOptions.streamPort) + "/nothing-here";
    });
    ASSERT_TRUE(waitUntil([&] { return previewInfo().find("404") != std::string::npos; })) << previewInfo();
    EXPECT_EQ(previewInfo(),
              "The camera at 127.0.0.1:" + std::to_string(simOptions.streamPort) + " answered 404 Not Found");
    EXPECT_TRUE(warnings.empty());
}

// A camera of the test's own on loopback, in the legacy protocol or as a
// standard MJPEG camera over HTTP: 25 small pictures a second, and on
// request a burst of garbage, written as fast as the socket takes it (so
// that this side holds little of it).
class BurstCamera {
public:
    explicit BurstCamera(bool http) : http_(http) {
        QImage image(160, 120, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QBuffer buffer(&picture_);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPG", 80);
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* next = server_.nextPendingConnection()) {
                delete client_;
                client_ = next;
                request_.clear();
                streaming_ = false;
                QObject::connect(client_, &QTcpSocket::readyRead, [this] { onRequest(); });
                QObject::connect(client_, &QTcpSocket::bytesWritten, [this] { writeGarbage(); });
            }
        });
        QObject::connect(&tick_, &QTimer::timeout, [this] { sendPicture(); });
        tick_.start(40);
    }
    ~BurstCamera() { delete client_; }

    quint16 port() const { return server_.serverPort(); }
    // `bytes` of garbage in place of pictures: for the legacy camera bytes
    // with no picture start or boundary line, for the HTTP camera a part that
    // begins like a JPEG and goes on without a delimiter.
    void burst(qint64 bytes) {
        garbageLeft_ = bytes;
        if (http_ && client_) client_->write("\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF\xE0");
        writeGarbage();
    }
    bool burstSent() const { return garbageLeft_ == 0 && (!client_ || client_->bytesToWrite() == 0); }

private:
    void onRequest() {
        request_ += client_->readAll();
        if (streaming_ || !request_.contains(http_ ? "\r\n\r\n" : "\r\n")) return;
        streaming_ = true;
        client_->write(http_ ? QByteArray("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                                          "boundary=frame\r\n\r\n")
                             : QByteArray(kExpectedReplyHeader.data(), kExpectedReplyHeader.size()));
    }
    void sendPicture() {
        if (!client_ || !streaming_ || garbageLeft_ > 0 || client_->bytesToWrite() > 0) return;
        if (http_) {
            client_->write("\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           QByteArray::number(picture_.size()) + "\r\n\r\n" + picture_);
        } else {
            client_->write(picture_ + QByteArray(kBoundaryLine.data(), kBoundaryLine.size()));
        }
    }
    void writeGarbage() {
        static const QByteArray piece(64 * 1024, 'x');
        while (client_ && garbageLeft_ > 0 && client_->bytesToWrite() < 4 * piece.size()) {
            const qint64 n = std::min<qint64>(garbageLeft_, piece.size());
            client_->write(piece.constData(), n);
            garbageLeft_ -= n;
        }
    }

    bool http_;
    QTcpServer server_;
    QTcpSocket* client_ = nullptr;
    QTimer tick_;
    QByteArray picture_, request_;
    bool streaming_ = false;
    qint64 garbageLeft_ = 0;
};

// Resident memory of this process (the engine runs in it).
qint64 residentBytes() {
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly)) return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : -1;
}

// Bursts of 10 MB of garbage in a sane stream: once pictures come again, the
// memory grown for the garbage is given back, burst after burst.
TEST_F(EngineAlone, MemoryGrownForGarbageIsGivenBackOncePicturesComeAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator holds freed memory back on purpose";
#endif
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "standard MJPEG camera" : "legacy camera");
        engine.reset();
        simulator.reset();
        BurstCamera camera(http);
        start([&](CameraSettings& s) {
            if (http) {
                s.cameraUrl = "http://127.0.0.1:" + std::to_string(camera.port()) + "/video";
            } else {
                s.hostPort = camera.port();  // the simulator serves the start page only
            }
        });
        int shown = 0;
        QObject::connect(engine.get(), &RecorderEngine::previewUpdated, [&] { ++shown; });
        ASSERT_TRUE(waitUntil([&] { return shown >= 50; })) << previewInfo();
        const qint64 before = residentBytes();
        ASSERT_GT(before, 0);
        for (int burst = 1; burst <= 3; ++burst) {
            camera.burst(10 * 1000 * 1000);
            ASSERT_TRUE(waitUntil([&] { return camera.burstSent(); })) << burst;
            const int at = shown;
            ASSERT_TRUE(waitUntil([&] { return shown >= at + 25; })) << burst;
            const qint64 after = residentBytes();
            EXPECT_LE(after, before + 2 * 1024 * 1024)
                << "burst " << burst << ": " << before / 1024 << " KiB before, " << after / 1024 << " KiB after";
        }
    }
}

// ---------------------------------------------------------------- RTSP cameras

#ifdef IPCAM_RTSP_SIM
// The test RTSP camera, a process of its own on loopback.
struct RtspCamera {
    test::ChildProcess process;
    QString url;
    quint16 port = 0;

    bool start(const QStringList& options, std::string* error, quint16 atPort = 0) {
        port = atPort ? atPort : freePort();
        std::vector<std::string> args{"--port", std::to_string(port)};
        for (const QString& o : options) args.push_back(o.toStdString());
        if (!process.start(IPCAM_RTSP_SIM, args, error)) return false;
        const std::optional<std::string> line = process.readLine(std::chrono::seconds(15));
        if (!line) {
            *error = "ipcam-rtsp-sim did not come up";
            return false;
        }
        if (!line->starts_with("ready ")) {
            *error = "ipcam-rtsp-sim said: " + *line;
            return false;
        }
        url = QString::fromStdString(line->substr(6));
        return true;
    }
    void stop() { process.terminate(); }
};

// A video packet as the digest lines give it: key frame or not, the digest
// of its NAL units.
using PacketLine = std::pair<bool, QString>;

std::vector<PacketLine> parseDigests(const QByteArray& text) {
    std::vector<PacketLine> out;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() == 3) out.emplace_back(f[1] == "1", QString::fromLatin1(f[2]));
    }
    return out;
}

// The video packets of a recorded file, as the camera's digest lines name them.
std::vector<PacketLine> recordedPackets(const QString& path) {
    test::ChildProcess p;
    std::string out;
    if (p.start(IPCAM_PACKET_DIGEST, {path.toStdString()})) p.finish(std::chrono::seconds(30), &out);
    return parseDigests(QByteArray::fromStdString(out));
}

std::vector<PacketLine> sentPackets(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? parseDigests(f.readAll()) : std::vector<PacketLine>{};
}

// Where the run of `packets` begins among those sent: -1 when it is not one
// unbroken run of them.
qsizetype runStart(const std::vector<PacketLine>& sent, const std::vector<PacketLine>& packets) {
    if (packets.empty()) return -1;
    for (size_t k = 0; k + packets.size() <= sent.size(); ++k) {
        if (std::equal(packets.begin(), packets.end(), sent.begin() + static_cast<ptrdiff_t>(k)))
            return static_cast<qsizetype>(k);
    }
    return -1;
}

QString probe(const QStringList& args) {
    test::ChildProcess p;
    std::vector<std::string> all{"-v", "error"};
    for (const QString& a : args) all.push_back(a.toStdString());
    std::string out;
    if (p.start("ffprobe", all)) p.finish(std::chrono::seconds(30), &out);
    return QString::fromStdString(out).trimmed();
}

QStringList recordings(const QTemporaryDir& dir, const QString& pattern) {
    QStringList out;
    for (QDirIterator it(dir.path(), {pattern}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        out << it.next();
    out.sort();
    return out;
}

// H.264 with G.711 audio and H.265 without: a Daily recording is copied packet
// for packet into Matroska files, cut at the 600-second mark on the next key
// frame, so that each file begins with a key frame and the second goes on
// where the first ended.
TEST_F(EngineAlone, RtspCamerasAreRecordedPacketForPacketAndCutOnKeyFrames) {
    struct Case {
        const char* codec;
        const char* ffmpegName;
        const char* audio;
    };
    for (const Case& c : {Case{"h264", "h264", "pcma"}, Case{"h265", "hevc", "none"}}) {
        SCOPED_TRACE(c.codec);
        engine.reset();
        warnings.clear();
        clock.current = makeDateTime(2006, 10, 12, 15, 30, 0);
        QTemporaryDir work;
        const QString sent = work.filePath("sent.txt");
        RtspCamera camera;
        std::string error;
        ASSERT_TRUE(camera.start({"--codec", c.codec, "--size", "320x180", "--fps", "25", "--gop", "10", "--audio",
                                  c.audio, "--keep-sent", sent},
                                 &error))
            << error;
        startEngine([&](CameraSettings& s) {
            s.cameraUrl = camera.url.toStdString();
            s.aviDirectory = work.path().toStdString();
            s.schedule.at(4, 15) = 1;
        });
        int finished = 0;
        QObject::connect(engine.get(), &RecorderEngine::fileFinished, [&] { ++finished; });
        ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kDaily && rec().RecordFrames >= 30; }))
            << linkInfo() << " / " << previewInfo();
        clock.current = makeDateTime(2006, 10, 12, 15, 40, 1);  // the file is 601 seconds old
        ASSERT_TRUE(waitUntil([&] { return finished == 1 && rec().RecordFrames >= 20; }));
        engine->stop();
        ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording && finished == 2; }));
        engine->controller().recorder().settle();

        const QStringList files = recordings(work, "*.MKV");
        ASSERT_EQ(files.size(), 2) << files.join(", ").toStdString();
        EXPECT_TRUE(files[0].endsWith("153000T.MKV")) << files[0].toStdString();
        EXPECT_TRUE(files[1].endsWith("154001T.MKV")) << files[1].toStdString();
        const std::vector<PacketLine> all = sentPackets(sent);
        qsizetype next = -1;
        for (const QString& file : files) {
            SCOPED_TRACE(file.toStdString());
            EXPECT_EQ(probe({"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                             "csv=p=0", file}),
                      QString("%1,320,180").arg(c.ffmpegName));
            if (QString(c.audio) == "pcma") {
                EXPECT_EQ(probe({"-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file}),
                          "pcm_alaw");
            }
            const std::vector<PacketLine> packets = recordedPackets(file);
            ASSERT_GE(packets.size(), 20u);
            EXPECT_TRUE(packets.front().first) << "the file does not begin with a key frame";
            const qsizetype at = runStart(all, packets);
            ASSERT_GE(at, 0) << "the packets are not an unbroken run of those the camera sent";
            if (next >= 0) {
                EXPECT_EQ(at, next) << "packets were lost or doubled at the cut";
            }
            next = at + static_cast<qsizetype>(packets.size());
        }
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
}

// An RTSP camera's two streams: the large one recorded packet for packet,
// the small one shown; when the small one stops, the preview comes from the
// large one at once and the recording goes on in the same file.
TEST_F(EngineAlone, AnRtspPreviewStreamIsShownWhileTheMainStreamIsRecorded) {
    test::LogCapture log;
    QTemporaryDir work;
    const QString sent = work.filePath("sent.txt");
    RtspCamera main, small;
    std::string error;
    ASSERT_TRUE(main.start({"--size", "640x360", "--fps", "25", "--gop", "10", "--keep-sent", sent}, &error)) << error;
    ASSERT_TRUE(small.start({"--size", "160x90", "--fps", "25", "--gop", "10", "--path", "/small"}, &error)) << error;
    startEngine([&](CameraSettings& s) {
        s.cameraUrl = main.url.toStdString();
        s.previewUrl = small.url.toStdString();
        s.aviDirectory = work.path().toStdString();
        s.resolution = 0;  // a 640 x 480 preview area: the main stream would fill its width
        s.schedule.at(4, 15) = 1;
    });
    ASSERT_TRUE(waitUntil([&] { return engine->preview().size() == QSize(160, 90) && rec().RecordFrames >= 20; }))
        << linkInfo() << " / " << previewInfo();
    EXPECT_EQ(rec().RecordKind, kDaily);

    small.stop();
    ASSERT_TRUE(waitUntil([&] { return engine->preview().size() == QSize(640, 360); })) << previewInfo();
    const uint32_t before = rec().RecordFrames;
    ASSERT_TRUE(waitUntil([&] { return rec().RecordFrames >= before + 20; }));
    EXPECT_EQ(linkUps, 1);
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording; }));
    engine->controller().recorder().settle();

    const QStringList files = recordings(work, "*.MKV");
    ASSERT_EQ(files.size(), 1) << files.join(", ").toStdString();
    EXPECT_EQ(probe({"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", files[0]}),
              "640,360");
    const std::vector<PacketLine> packets = recordedPackets(files[0]);
    ASSERT_GE(packets.size(), 40u);
    EXPECT_GE(runStart(sentPackets(sent), packets), 0) << "not an unbroken run of the main stream's packets";
    const std::string said = log.text();
    const std::string line = ":" + std::to_string(small.port) + "/small failed: ";
    ASSERT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << "said once";
    EXPECT_NE(said.find("; the preview comes from the main stream"), std::string::npos);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// The link's lines of the activity log: each loss follows a "Link up", none
// is said twice.
std::string lossesSaidTwice(const std::string& log) {
    std::string out;
    bool up = false;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.find("ipcam.link: Link up:") != std::string::npos) up = true;
        if (line.find("ipcam.link: Link lost:") == std::string::npos) continue;
        if (!up) out += line + "\n";
        up = false;
    }
    return out;
}

// Digest sign-in refused and accepted; a camera that hangs up, one that
// stalls and one that is away for a while; a camera that sends over UDP
// only, away for 20 s: the Daily recording goes on in new files each time
// the camera is back, within 10 s of its return, and each loss is logged
// once with its reason.
TEST_F(EngineAlone, RtspCameraSignInAndOutages) {
    test::LogCapture log;
    QTemporaryDir work;
    RtspCamera camera;
    std::string error;
    ASSERT_TRUE(camera.start({"--user", "admin", "--password", "s3cret", "--fps", "25", "--gop", "10",
                              "--drop-after", "2"},
                             &error))
        << error;
    const std::string path = camera.url.toStdString().substr(camera.url.toStdString().find('/', 7));
    const std::string at = "127.0.0.1:" + std::to_string(camera.port);
    startEngine([&](CameraSettings& s) { s.cameraUrl = "rtsp://admin:wrong@" + at + path; });
    ASSERT_TRUE(waitUntil([&] { return !warnings.empty(); }));
    EXPECT_NE(warnings[0].find("refused"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(at), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("wrong"), std::string::npos) << "the password is shown: " << warnings[0];

    engine.reset();
    warnings.clear();
    startEngine([&](CameraSettings& s) {
        s.cameraUrl = "rtsp://admin:s3cret@" + at + path;
        s.aviDirectory = work.path().toStdString();
        s.schedule.at(4, 15) = 1;
    });
    const int& ups = linkUps;
    // Hung up after two seconds: connected again, recording again.
    ASSERT_TRUE(waitUntil([&] { return ups >= 2 && rec().RecordKind == kDaily && rec().RecordFrames >= 10; }, 30000))
        << previewInfo();
    EXPECT_GE(recordings(work, "*T.MKV").size(), 1);

    // Away for longer than the give-up (every attempt refused), then back.
    camera.stop();
    ASSERT_TRUE(waitUntil([&] { return engine->state().offer == Offer::Reconnect; }, 30000));
    const int before = ups;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RtspCamera back;
    ASSERT_TRUE(back.start({"--user", "admin", "--password", "s3cret", "--fps", "25", "--gop", "10", "--stall-after",
                            "1", "--stall-for", "4"},
                           &error, camera.port))
        << error;
    // It stalls a second after it came back: the watchdog ends that link
    // and the next connection records.
    ASSERT_TRUE(waitUntil([&] { return ups >= before + 2 && rec().RecordKind == kDaily && rec().RecordFrames >= 10; },
                          40000))
        << previewInfo();
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kNotRecording; }));
    engine->controller().recorder().settle();
    for (const QString& file : recordings(work, "*.MKV")) {
        const std::vector<PacketLine> packets = recordedPackets(file);
        ASSERT_FALSE(packets.empty()) << file.toStdString();
        EXPECT_TRUE(packets.front().first) << file.toStdString();
    }
    EXPECT_GE(recordings(work, "*.MKV").size(), 3);
    EXPECT_EQ(lossesSaidTwice(log.text()), "") << log.text();

    // Over UDP only (TCP refused with 461), away for 20 s and back: timers
    // at 0.15 of their length, so that a second here is worth several
    // camera set-ups.
    engine.reset();
    timerScale = 0.15;
    RtspCamera udp;
    ASSERT_TRUE(udp.start({"--fps", "25", "--gop", "10", "--udp-only"}, &error)) << error;
    QTemporaryDir udpWork;
    startEngine([&](CameraSettings& s) {
        s.cameraUrl = udp.url.toStdString();
        s.aviDirectory = udpWork.path().toStdString();
        s.schedule.at(4, 15) = 1;
    });
    const bool& up = linkWasUp;
    ASSERT_TRUE(waitUntil([&] { return rec().RecordKind == kDaily && rec().RecordFrames >= 10; }))
        << previewInfo();
    EXPECT_NE(log.text().find("RTSP over UDP: the camera does not send over TCP"), std::string::npos) << log.text();
    udp.stop();
    ASSERT_TRUE(waitUntil([&] { return !up; }));
    const auto away = std::chrono::milliseconds(int(20000 * timerScale));
    const auto deadline = std::chrono::milliseconds(int(10000 * timerScale));
    waitUntil([] { return false; }, int(away.count()));
    RtspCamera udpBack;
    ASSERT_TRUE(udpBack.start({"--fps", "25", "--gop", "10", "--udp-only"}, &error, udp.port)) << error;
    QElapsedTimer returned;
    returned.start();
    EXPECT_TRUE(waitUntil([&] { return up && rec().RecordKind == kDaily && rec().RecordFrames >= 1; },
                          int(deadline.count())))
        << "not recording " << returned.elapsed() << " ms after the camera came back; " << log.text();
    const std::string text = log.text();
    const std::string atOnce = "(at once after the link was lost)";
    EXPECT_NE(text.find(atOnce), std::string::npos) << text;
    EXPECT_EQ(text.find("Camera off-line", text.find(atOnce)), std::string::npos) << text;
    EXPECT_EQ(lossesSaidTwice(text), "") << text;
}
#endif

}  // namespace
}  // namespace ipcam

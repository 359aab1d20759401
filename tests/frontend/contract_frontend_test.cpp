// A front end written as any new one is: it knows the engine's contract
// (its state record, its events, its commands), the recordings catalog and
// the one way to open a recording, and nothing else: no window, no part of
// the engine's inside. Against the camera simulator on loopback it records
// each kind, changes settings, lists the recordings and opens one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "ipcam_sim/simulator_thread.h"
#include "engine/engine_texts.h"
#include "engine/recorder_engine.h"
#include "playback/recording_source.h"
#include "recording/recording_catalog.h"
#include "settings/settings_store.h"
#include "support/loop_wait.h"

namespace ipcam {
namespace {

using test::freePort;
using test::waitUntil;

struct FakeClock final : Clock {
    LocalDateTime current = makeDateTime(2006, 10, 12, 15, 30, 0);  // a Thursday
    LocalDateTime now() const override { return current; }
};

// What a front end keeps of what the engine told it.
struct TestFrontEnd {
    RecorderEngine& engine;
    std::vector<EngineEvent> events;
    std::vector<FinishedFile> files;
    std::vector<std::string> linkLines;
    int pictures = 0;

    explicit TestFrontEnd(RecorderEngine& e) : engine(e) {
        QObject::connect(&engine, &RecorderEngine::stateChanged, [this] {
            const std::string line = linkLineText(engine.state());
            if (linkLines.empty() || linkLines.back() != line) linkLines.push_back(line);
        });
        QObject::connect(&engine, &RecorderEngine::engineEvent, [this](const EngineEvent& e) { events.push_back(e); });
        QObject::connect(&engine, &RecorderEngine::fileFinished, [this](const FinishedFile& f) { files.push_back(f); });
        QObject::connect(&engine, &RecorderEngine::pictureArrived,
                         [this](std::shared_ptr<const std::vector<uint8_t>> jpeg) { pictures += jpeg && !jpeg->empty(); });
    }
    const EngineState& state() const { return engine.state(); }
    bool finished(uint8_t kind) const {
        for (const FinishedFile& f : files)
            if (f.kind == kind && f.saved) return true;
        return false;
    }
};

TEST(ContractFrontEnd, RecordsEveryKindChangesSettingsListsAndOpensRecordings) {
    QTemporaryDir dir;
    sim::SimulatorOptions simOptions;
    simOptions.streamPort = freePort();
    simOptions.httpPort = freePort();
    simOptions.fps = 25;
    simOptions.still = true;
    simOptions.mjpegPath = "/stream";
    sim::SimulatorThread simulator(simOptions);
    QString error;
    ASSERT_TRUE(simulator.start(&error)) << error.toStdString();

    CameraSettings s;
    applyFirstRunDefaults(s, dir.path().toStdString());
    s.hostAddress = "127.0.0.1";
    s.resolution = 2;
    s.cameraUrl = "http://admin:pxwqe@127.0.0.1:" + std::to_string(simOptions.streamPort) + "/stream";
    s.motionDetectionEnabled = 1;
    s.motionSensitivity = 5;
    const std::string settingsPath = dir.filePath("ipcam-recorder.INI").toStdString();
    SettingsStore(settingsPath).save(s);

    FakeClock clock;
    EngineOptions o;
    o.settingsPath = settingsPath;
    o.snapshotPath = dir.filePath("jpeg_view01.jpg").toStdString();
    o.timerScale = 0.02;
    o.clock = &clock;
    RecorderEngine engine(o);
    TestFrontEnd front(engine);
    engine.start();

    // The link comes up: the camera's name is its host; its pictures come as it sent them.
    ASSERT_TRUE(waitUntil([&] { return front.state().link == LinkState::Up && front.pictures >= 3; }));
    EXPECT_NE(std::find(front.linkLines.begin(), front.linkLines.end(), "Connecting to IP CAM (127.0.0.1) ......"),
              front.linkLines.end());
    EXPECT_EQ(linkLineText(front.state()), "127.0.0.1");
    EXPECT_GT(front.state().freeBytes, 0);
    EXPECT_EQ(front.state().folder.inUse, dir.path().toStdString());

    // Manual: Record, some pictures, Stop.
    engine.record();
    ASSERT_TRUE(waitUntil([&] { return front.state().recordingKind == kManual && front.state().recordingPictures >= 5; }));
    EXPECT_EQ(front.state().offer, Offer::Stop);
    EXPECT_FALSE(front.state().settingsAllowed);
    EXPECT_EQ(front.state().recordingFile, "20061012/153000T.AVI");
    engine.stop();
    ASSERT_TRUE(waitUntil([&] { return front.finished(kManual); }));
    EXPECT_EQ(front.state().recordingKind, kNotRecording);

    // Motion: the scene moves.
    clock.current = makeDateTime(2006, 10, 12, 15, 40, 0);
    simulator.invoke([](sim::CameraSimulator& c) { c.triggerMotion(); });
    ASSERT_TRUE(waitUntil([&] { return front.state().recordingKind == kMotion; }));
    EXPECT_EQ(front.state().recordingFile, "20061012/154000A.AVI");
    const auto alarm = std::find_if(front.events.begin(), front.events.end(),
                                    [](const EngineEvent& e) { return e.code == EngineCode::Alarm; });
    ASSERT_NE(alarm, front.events.end());
    ASSERT_TRUE(alarm->picture && alarm->picture->size() > 2);
    EXPECT_EQ((*alarm->picture)[0], 0xFF);
    EXPECT_EQ((*alarm->picture)[1], 0xD8);
    clock.current = makeDateTime(2006, 10, 12, 15, 50, 1);  // ten minutes on, it is over
    ASSERT_TRUE(waitUntil([&] { return front.finished(kMotion); }));

    // A bad value is refused with its field and code, and changes nothing.
    CameraSettings edited = engine.settings();
    edited.keepDays = 9999;
    const auto problem = engine.applySettings(edited);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->field, SettingsField::KeepDays);
    EXPECT_EQ(problem->code, SettingsCode::OutOfRange);
    EXPECT_EQ(engine.settings().keepDays, 0);

    // Daily: this hour's block ticked through apply-settings (saved, in
    // force, the link kept), then the hour ends.
    edited = engine.settings();
    edited.motionDetectionEnabled = 0;
    edited.schedule.at(4, 15) = 1;
    ASSERT_FALSE(engine.applySettings(edited));
    EXPECT_EQ(engine.state().link, LinkState::Up);
    CameraSettings saved;
    SettingsStore(settingsPath).load(saved);
    EXPECT_EQ(saved.schedule.at(4, 15), 1);
    ASSERT_TRUE(waitUntil([&] { return front.state().recordingKind == kDaily; }));
    clock.current = makeDateTime(2006, 10, 12, 16, 0, 5);
    ASSERT_TRUE(waitUntil([&] { return front.finished(kDaily); }));

    // The recordings, newest first, and one opened and shown.
    const auto days = listRecordings(front.state().folder.inUse);
    ASSERT_EQ(days.size(), 1u);
    std::vector<std::string> names;
    for (const RecordingEntry& r : days[0].recordings) names.push_back(r.name.fileName());
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.back(), "153000T.AVI");
    EXPECT_NE(std::find(names.begin(), names.end(), "154000A.AVI"), names.end());
    const auto path = resolveRecording(front.state().folder.inUse, "20061012/153000T.AVI");
    ASSERT_TRUE(path);
    const auto source = openRecording(QString::fromStdString(*path));
    ASSERT_TRUE(source);
    EXPECT_GE(source->frameCount(), 5);
    QImage picture;
    EXPECT_TRUE(source->decodePicture(0, picture, QSize(640, 480)));
    EXPECT_FALSE(picture.isNull());

    engine.close();
    EXPECT_EQ(front.state().link, LinkState::Stopped);
}

}  // namespace
}  // namespace ipcam

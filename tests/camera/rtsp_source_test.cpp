// The RTSP reader against a real RTSP server on loopback: the camera
// simulator when it is built, else GStreamer's RTSP server run inside the
// test.
#include <gtest/gtest.h>

#include <QImage>

#include <arpa/inet.h>
#include <sys/time.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/log.h>
}

#include "camera/jpeg_decoder.h"
#include "camera/jpeg_encoder.h"
#include "camera/ffmpeg_log.h"
#include "camera/camera_sources.h"
#include "camera/rtsp_source.h"
#include "support/child_process.h"
#include "support/log_capture.h"

#if defined(IPCAM_TEST_GST_RTSP) && !defined(IPCAM_RTSP_SIM)
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#endif

namespace ipcam {
namespace {

using namespace std::chrono_literals;
using Event = RtspSource::Event;
using Type = RtspSource::Event::Type;

struct CameraSetup {
    std::string codec = "h264";
    int width = 480, height = 270;
    std::string audio = "none";  // none, pcma
    std::string user, password;
    bool udpOnly = false;  // RTP over UDP only: a SETUP for TCP is refused (461)
};

// A loopback TCP socket: listening (but never accepting) or closed at once
// (a port where nothing listens).
struct LoopbackSocket {
    int fd = -1;
    int port = 0;
    explicit LoopbackSocket(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        if (listening) {
            ::listen(fd, 4);
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    ~LoopbackSocket() {
        if (fd >= 0) ::close(fd);
    }
};

#if defined(IPCAM_RTSP_SIM)
// The RTSP camera simulator as its own process.
class TestCamera {
public:
    bool start(const CameraSetup& s) {
        const int port = LoopbackSocket(false).port;
        QStringList args{"--port", QString::number(port), "--codec", QString::fromStdString(s.codec), "--size",
                         QStringLiteral("%1x%2").arg(s.width).arg(s.height), "--fps", "25", "--gop", "25",
                         "--audio", QString::fromStdString(s.audio)};
        if (!s.user.empty()) {
            args << "--user" << QString::fromStdString(s.user) << "--password" << QString::fromStdString(s.password);
        }
        if (s.udpOnly) args << "--udp-only";
        std::vector<std::string> all;
        for (const QString& a : args) all.push_back(a.toStdString());
        if (!process_.start(IPCAM_RTSP_SIM, all)) return false;
        while (const std::optional<std::string> line = process_.readLine(10s)) {
            if (line->starts_with("ready ")) {
                url_ = line->substr(6);
                return true;
            }
        }
        return false;
    }
    const std::string& url() const { return url_; }

private:
    test::ChildProcess process_;
    std::string url_;
};
#elif defined(IPCAM_TEST_GST_RTSP)
// GStreamer's RTSP server on its own main loop, inside the test.
class TestCamera {
public:
    bool start(const CameraSetup& s) {
        gst_init(nullptr, nullptr);
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = gst_rtsp_server_new();
        gst_rtsp_server_set_address(server_, "127.0.0.1");
        gst_rtsp_server_set_service(server_, "0");
        const std::string caps = "video/x-raw,width=" + std::to_string(s.width) + ",height=" +
                                 std::to_string(s.height) + ",framerate=25/1";
        const std::string encoder = s.codec == "h265"
                                        ? "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
                                          "rtph265pay name=pay0 pt=96 config-interval=-1"
                                        : "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
                                          "rtph264pay name=pay0 pt=96 config-interval=-1";
        std::string launch = "( videotestsrc is-live=true ! " + caps + " ! " + encoder;
        if (s.audio == "pcma") {
            launch += " audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! alawenc ! "
                      "rtppcmapay name=pay1 pt=8";
        }
        launch += " )";
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        if (s.udpOnly) gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_UDP);
        if (!s.user.empty()) {
            GstRTSPAuth* auth = gst_rtsp_auth_new();
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
            GstRTSPToken* token =
                gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
            gst_rtsp_auth_add_digest(auth, s.user.c_str(), s.password.c_str(), token);
            gst_rtsp_token_unref(token);
            gst_rtsp_server_set_auth(server_, auth);
            g_object_unref(auth);
            gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                            TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE,
                                            nullptr);
        }
        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
        gst_rtsp_mount_points_add_factory(mounts, "/stream", factory);
        g_object_unref(mounts);
        if (gst_rtsp_server_attach(server_, context_) == 0) return false;
        url_ = "rtsp://127.0.0.1:" + std::to_string(gst_rtsp_server_get_bound_port(server_)) + "/stream";
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
        return true;
    }
    ~TestCamera() {
        if (!loop_) return;
        if (thread_.joinable()) {
            // The clients' sessions end on the server's own loop.
            g_main_context_invoke(
                context_,
                [](gpointer server) -> gboolean {
                    gst_rtsp_server_client_filter(
                        static_cast<GstRTSPServer*>(server),
                        [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
                    return G_SOURCE_REMOVE;
                },
                server_);
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
            thread_.join();
        }
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    const std::string& url() const { return url_; }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GstRTSPServer* server_ = nullptr;
    std::thread thread_;
    std::string url_;
};
#else
class TestCamera {
public:
    bool start(const CameraSetup&) { return false; }
    const std::string& url() const { return url_; }

private:
    std::string url_;
};
#endif

std::string withCredentials(const std::string& url, const std::string& user, const std::string& password) {
    return "rtsp://" + user + ":" + password + "@" + url.substr(7);
}

// The source as the user-interface thread drives it: woken by the notifier,
// taking every event queued.
struct Reader {
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    RtspSource source;  // last: stopped before the members the notifier uses go

    Reader() {
        source.setEventNotifier([this] {
            std::lock_guard lock(mutex);
            ++wakes;
            woken.notify_all();
        });
    }

    // The next event, or false when none came within `guard` (a hang guard).
    bool next(Event* e, std::chrono::milliseconds guard = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            std::unique_lock lock(mutex);
            const int seen = wakes;
            lock.unlock();
            if (source.takeEvent(e)) return true;
            lock.lock();
            if (!woken.wait_until(lock, deadline, [&] { return wakes != seen; })) return false;
        }
    }
};

RtspSource::Options options(std::string url) {
    RtspSource::Options o;
    o.url = std::move(url);
    o.previewWidth = 160;
    o.previewHeight = 120;
    return o;
}

TEST(RtspSource, ReadsH264AndH265WithTracksKeyFramesAndPreviewPictures) {
    for (const std::string codec : {"h264", "h265"}) {
        SCOPED_TRACE(codec);
        TestCamera camera;
        CameraSetup setup;
        setup.codec = codec;
        setup.audio = codec == "h264" ? "pcma" : "none";
        if (!camera.start(setup)) GTEST_SKIP() << "no RTSP test server";
        Reader reader;
        reader.source.start(options(camera.url()));

        Event e;
        ASSERT_TRUE(reader.next(&e));
        ASSERT_EQ(e.type, Type::Connected) << e.error;
        const auto tracks = e.tracks;
        ASSERT_TRUE(tracks);
        ASSERT_GE(tracks->videoTrack, 0);
        const AVCodecParameters* vp = tracks->tracks[size_t(tracks->videoTrack)].params.get();
        EXPECT_EQ(vp->codec_id, codec == "h264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        EXPECT_EQ(vp->width, 480);
        EXPECT_EQ(vp->height, 270);
        if (codec == "h264") {
            ASSERT_EQ(tracks->tracks.size(), 2u);
            const MediaTrack& audio = tracks->tracks[size_t(1 - tracks->videoTrack)];
            EXPECT_EQ(audio.params->codec_id, AV_CODEC_ID_PCM_ALAW);
            EXPECT_EQ(audio.params->sample_rate, 8000);
        }

        int keys = 0, pictures = 0, audioPackets = 0;
        int64_t lastDts = kNoTimestamp;
        while (keys < 2 || pictures < 10 || (codec == "h264" && audioPackets == 0)) {
            ASSERT_TRUE(reader.next(&e));
            ASSERT_EQ(e.type, Type::Packet) << e.error;
            ASSERT_EQ(e.packet.tracks, tracks);
            ASSERT_FALSE(e.packet.data.empty());
            if (!e.packet.isVideo()) {
                EXPECT_TRUE(e.picture.isNull());
                ++audioPackets;
                continue;
            }
            keys += e.packet.key;
            // The first packet may come before the stream's clock is known.
            if (lastDts != kNoTimestamp) {
                EXPECT_GT(e.packet.dts, lastDts);
            }
            lastDts = e.packet.dts;
            if (e.picture.isNull()) continue;
            ++pictures;
            // 480x270 fitted into 160x120 with its aspect kept.
            ASSERT_EQ(e.picture.size(), QSize(160, 90));
            ASSERT_EQ(e.picture.format(), QImage::Format_RGB32);
            EXPECT_EQ(qAlpha(e.picture.pixel(5, 5)), 255);
            // The test pattern's bars: the left differs from the right.
            EXPECT_NE(e.picture.pixel(5, 20), e.picture.pixel(150, 20));
        }
        // Once (the decoder's path is the same for both codecs): for motion
        // detection alone, a quarter of the preview's sides, naming the
        // preview's size.
        if (codec == "h264") {
            reader.source.setDecoding(RtspSource::Decoding::Samples);
            do ASSERT_TRUE(reader.next(&e));
            while (e.picture.isNull() || !e.shown.isValid());
            EXPECT_EQ(e.picture.size(), QSize(40, 22));
            EXPECT_EQ(e.shown, QSize(160, 90));
            // Nothing decoded: a whole group of pictures, key frame to key
            // frame, passes without one; then pictures again from a key frame on.
            reader.source.setDecoding(RtspSource::Decoding::Nothing);
            int keysSince = 0, picturesBetween = 0;
            while (keysSince < 3) {
                ASSERT_TRUE(reader.next(&e));
                keysSince += e.packet.key;
                if (keysSince == 2) picturesBetween += !e.picture.isNull();
            }
            EXPECT_EQ(picturesBetween, 0);
            reader.source.setDecoding(RtspSource::Decoding::Preview);
            bool keySeen = false;
            do {
                ASSERT_TRUE(reader.next(&e));
                keySeen = keySeen || e.packet.key;
            } while (e.picture.isNull());
            EXPECT_TRUE(keySeen);
            EXPECT_EQ(e.picture.size(), QSize(160, 90));
            EXPECT_FALSE(e.shown.isValid());
        }
        EXPECT_GT(reader.source.queuedBytes() + 1, 0u);
        reader.source.stop();
        EXPECT_FALSE(reader.source.takeEvent(&e));
        EXPECT_EQ(reader.source.queuedBytes(), 0u);
    }
}

// A camera that sends RTP over UDP only answers a SETUP for TCP with 461:
// the reader goes on over UDP, says so, and asks for UDP first the next time.
TEST(RtspSource, ReadsACameraThatSendsOverUdpOnlyAndAsksForUdpFirstNextTime) {
    TestCamera camera;
    CameraSetup setup;
    setup.udpOnly = true;
    if (!camera.start(setup)) GTEST_SKIP() << "no RTSP test server";
    installFfmpegLog();
    test::LogCapture capture;
    Reader reader;
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        reader.source.start(options(camera.url()));
        Event e;
        ASSERT_TRUE(reader.next(&e));
        ASSERT_EQ(e.type, Type::Connected) << e.error;
        EXPECT_EQ(e.transport, "RTSP over UDP: the camera does not send over TCP");
        int keys = 0, pictures = 0;
        while (keys < 2 || pictures < 10) {
            ASSERT_TRUE(reader.next(&e));
            ASSERT_EQ(e.type, Type::Packet) << e.error;
            keys += e.packet.key;
            pictures += !e.picture.isNull();
        }
    }
    reader.source.stop();
    // FFmpeg's own line for the refusal: once, on the first connection.
    const std::string text = capture.text();
    size_t refusals = 0;
    for (size_t at = text.find("461"); at != std::string::npos; at = text.find("461", at + 1)) ++refusals;
    EXPECT_EQ(refusals, 1u) << text;
}

TEST(RtspSource, SignsInAndTellsARefusedPasswordApart) {
    TestCamera camera;
    CameraSetup setup;
    setup.user = "viewer";
    setup.password = "right-one";
    if (!camera.start(setup)) GTEST_SKIP() << "no RTSP test server";
    const std::string label = camera.url().substr(7, camera.url().find('/', 7) - 7);
    Event e;
    {
        // The right password; packets without decoding them.
        Reader reader;
        auto o = options(withCredentials(camera.url(), "viewer", "right-one"));
        o.decode = false;
        reader.source.start(o);
        ASSERT_TRUE(reader.next(&e));
        ASSERT_EQ(e.type, Type::Connected) << e.error;
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(reader.next(&e));
            ASSERT_EQ(e.type, Type::Packet) << e.error;
            EXPECT_TRUE(e.picture.isNull());
        }
    }
    Reader reader;
    reader.source.start(options(withCredentials(camera.url(), "viewer", "wrong-one")));
    ASSERT_TRUE(reader.next(&e));
    ASSERT_EQ(e.type, Type::Failed);
    EXPECT_TRUE(e.rejected);
    EXPECT_EQ(e.error, "The camera at " + label + " refused the user name or password.");
    EXPECT_FALSE(reader.next(&e, 200ms)) << "one Failed ends the connection";
}

TEST(RtspSource, FailsOnAnAbsentOrMuteCameraAndStopsWhileConnecting) {
    Event e;
    {
        LoopbackSocket nothing(false);
        Reader reader;
        reader.source.start(options("rtsp://127.0.0.1:" + std::to_string(nothing.port) + "/stream"));
        ASSERT_TRUE(reader.next(&e));
        ASSERT_EQ(e.type, Type::Failed);
        EXPECT_FALSE(e.rejected);
        EXPECT_EQ(e.error, "No answer from the camera at 127.0.0.1:" + std::to_string(nothing.port) +
                               " (connection refused).");
    }
    // Connected at TCP, but DESCRIBE is never answered.
    LoopbackSocket mute(true);
    const std::string url = "rtsp://u:secret@127.0.0.1:" + std::to_string(mute.port) + "/stream";
    {
        Reader reader;
        auto o = options(url);
        o.connectTimeout = 300ms;
        reader.source.start(o);
        ASSERT_TRUE(reader.next(&e));
        ASSERT_EQ(e.type, Type::Failed);
        EXPECT_FALSE(e.rejected);
        EXPECT_EQ(e.error, "No answer from the camera at 127.0.0.1:" + std::to_string(mute.port) + ".");
    }
    {
        Reader reader;
        auto o = options(url);
        o.connectTimeout = 60s;
        reader.source.start(o);
        std::this_thread::sleep_for(200ms);
        const auto before = std::chrono::steady_clock::now();
        reader.source.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "stop() waited for the connect deadline";
        EXPECT_FALSE(reader.source.takeEvent(&e));
        reader.source.start(options("http://127.0.0.1/"));
        ASSERT_TRUE(reader.next(&e));
        EXPECT_EQ(e.error, "The camera address is no rtsp:// address.");
    }
}

// What a camera source tells its listener, with the work its reader posts
// run as the engine's event loop would run it.
struct SourceRecord final : CameraSourceListener {
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<std::function<void()>> tasks;
    std::vector<SourceConnected> connected;
    std::vector<SourceStopped> stopped;
    int packets = 0, previews = 0;

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        posted.notify_all();
    }
    // Runs posted work until `done` or the hang guard.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        while (!done()) {
            std::vector<std::function<void()>> now;
            {
                std::unique_lock lock(mutex);
                if (!posted.wait_until(lock, deadline, [&] { return !tasks.empty(); })) return false;
                now.swap(tasks);
            }
            for (auto& t : now) t();
        }
        return true;
    }
    void sourceConnected(const SourceConnected& c) override { connected.push_back(c); }
    void sourcePicture(std::vector<uint8_t>&) override {}
    void sourcePacket(MediaPacket&, QImage& preview, QSize) override {
        ++packets;
        if (!preview.isNull()) ++previews;
    }
    void sourceRead(const CameraStream::Drops&) override {}
    void sourceStopped(const SourceStopped& s) override { stopped.push_back(s); }
};

// An rtsp:// address is an RTSP camera: its session up is the link up, its
// packets come with preview pictures, a refused password and an absent
// camera end the connection with their codes, and after stop() nothing more
// is reported.
TEST(CameraSource, AnRtspCameraThroughTheSeam) {
    TestCamera camera;
    CameraSetup setup;
    setup.user = "viewer";
    setup.password = "right-one";
    if (!camera.start(setup)) GTEST_SKIP() << "no RTSP test server";
    CameraSettings settings;
    struct NoSocket final : CameraSocket {
        void setEvents(CameraSocketEvents*) override {}
        void open(const std::string&, uint16_t) override { ADD_FAILURE() << "an RTSP camera opened the socket"; }
        void close() override {}
        bool isOpen() const override { return false; }
        void send(const std::string&) override {}
    } socket;
    struct NoPage final : StartPageFetcher {
        std::optional<std::string> fetch(const std::string&) override { return std::nullopt; }
    } page;
    SourceRecord record;
    const SourceDeps deps{settings, socket, page, [&](std::function<void()> t) { record.post(std::move(t)); },
                          [] { return QSize(160, 120); }, {}, {}};
    std::string error;

    settings.cameraUrl = withCredentials(camera.url(), "viewer", "right-one");
    auto source = makeCameraSource(deps, record, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_FALSE(source->pinged());
    EXPECT_EQ(source->probe(nullptr), "127.0.0.1");
    EXPECT_EQ(source->endpoint().find("right-one"), std::string::npos) << source->endpoint();
    source->start();
    ASSERT_TRUE(record.runUntil([&] { return record.previews >= 3 || !record.stopped.empty(); }));
    ASSERT_TRUE(record.stopped.empty()) << record.stopped[0].detail;
    ASSERT_EQ(record.connected.size(), 1u);
    EXPECT_TRUE(record.connected[0].accepted);
    ASSERT_TRUE(record.connected[0].tracks);
    source->stop();
    const int packets = record.packets;
    record.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(record.packets, packets) << "reported after stop()";

    settings.cameraUrl = withCredentials(camera.url(), "viewer", "wrong-one");
    source = makeCameraSource(deps, record, &error);
    source->start();
    ASSERT_TRUE(record.runUntil([&] { return !record.stopped.empty(); }));
    EXPECT_EQ(record.stopped[0].code, SourceStop::Refused);
    EXPECT_NE(record.stopped[0].detail.find("refused the user name or password"), std::string::npos);

    LoopbackSocket nothing(false);
    settings.cameraUrl = "rtsp://127.0.0.1:" + std::to_string(nothing.port) + "/stream";
    source = makeCameraSource(deps, record, &error);
    source->start();
    ASSERT_TRUE(record.runUntil([&] { return record.stopped.size() == 2; }));
    EXPECT_EQ(record.stopped[1].code, SourceStop::NoAnswer);
    EXPECT_FALSE(source->running());

    settings.cameraUrl = "rtsp://";
    EXPECT_FALSE(makeCameraSource(deps, record, &error));
    EXPECT_FALSE(error.empty());
}

// FFmpeg's own messages reach the activity log from the reader's thread,
// levelled, masked and cut, a message written in pieces as one line.
TEST(RtspSource, FfmpegMessagesGoToTheActivityLog) {
    installFfmpegLog();
    test::LogCapture capture;
    LoopbackSocket nothing(false);
    const std::string port = std::to_string(nothing.port);
    {
        Reader reader;
        reader.source.start(options("rtsp://admin:Secr3t9x@127.0.0.1:" + port + "/live?pwd=Secr3t9x"));
        Event e;
        ASSERT_TRUE(reader.next(&e));
        ASSERT_EQ(e.type, Type::Failed);
    }
    std::thread other([] {
        av_log(nullptr, AV_LOG_WARNING, "Opening '%s' ", "rtsp://admin:Secr3t9x@127.0.0.1/live");
        av_log(nullptr, AV_LOG_WARNING, "failed\n");
        av_log(nullptr, AV_LOG_INFO, "%s\n", std::string(5000, 'x').c_str());
        av_log(nullptr, AV_LOG_DEBUG, "not shown\n");
    });
    other.join();
    const std::string text = capture.text();
    EXPECT_NE(text.find("ERROR ipcam.ffmpeg: [tcp @ 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection to tcp://127.0.0.1:" + port), std::string::npos) << text;
    EXPECT_NE(text.find("WARN  ipcam.ffmpeg: Opening 'rtsp://admin:***@127.0.0.1/live' failed\n"), std::string::npos)
        << text;
    const std::string cut = "INFO  ipcam.ffmpeg: " + std::string(kFfmpegLogLineLimit, 'x') + " [cut]\n";
    EXPECT_NE(text.find(cut), std::string::npos);
    EXPECT_EQ(text.find("Secr3t9x"), std::string::npos) << text;
    EXPECT_EQ(text.find("not shown"), std::string::npos);
}

// A hostile RTSP server on loopback: every request is answered "200 OK"
// with a body of `declared` bytes, and `body` follows, over and over, as
// fast as it is read (up to the declared length, at most 256 MiB), until
// the reader hangs up.
class HostileServer {
public:
    HostileServer(std::string body, size_t declared)
        : body_(std::move(body)), declared_(declared), thread_([this] { serve(); }) {}
    ~HostileServer() {
        stop_ = true;
        ::shutdown(listening_.fd, SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listening_.port; }
    int connections() const { return connections_; }

private:
    void serve() {
        for (int c; !stop_ && (c = ::accept(listening_.fd, nullptr, nullptr)) >= 0; ::close(c)) {
            ++connections_;
            const timeval tick{0, 100000};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
            std::string pending;
            while (answer(c, &pending)) {
            }
        }
    }

    // One request and its answer; false once the connection is of no more use.
    bool answer(int c, std::string* pending) {
        char buf[4096];
        size_t end;
        while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending->append(buf, size_t(n));
        }
        const size_t at = pending->find("CSeq:");
        const int cseq = at < end ? std::atoi(pending->c_str() + at + 5) : 1;
        pending->erase(0, end + 4);
        const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) +
                                  "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(declared_) +
                                  "\r\n\r\n";
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return false;
        for (size_t sent = 0; sent < std::min(declared_, size_t(256) << 20);) {
            const ssize_t n = ::send(c, body_.data(), body_.size(), MSG_NOSIGNAL);
            if (stop_ || (n < 0 && errno != EAGAIN)) return false;
            sent += size_t(std::max<ssize_t>(n, 0));
        }
        return true;
    }

    const std::string body_;
    const size_t declared_;
    LoopbackSocket listening_{true};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The process's resident memory in KiB: now, or its peak.
int64_t residentKib(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
    }
    return -1;
}

TEST(RtspSource, RefusesWhatAHostileServerDeclaresWithoutTakingTheMemory) {
    // 1.9 GB declared; and a description of 1 MiB, all sent, whose list of
    // source addresses FFmpeg would expand some 300 times.
    std::string addresses;
    for (int i = 0; i < 4000; ++i) addresses += "1 ";
    std::string sources = "v=0\r\ns=-\r\nt=0 0\r\n";
    while (sources.size() < (1u << 20)) sources += "a=source-filter: incl IN IP4 * " + addresses + "\r\n";
    const struct {
        std::string body;
        size_t declared;
        std::string error;
    } cases[] = {
        {std::string(1 << 20, '\n'), 1900000000,
         " gave no RTSP stream description that can be taken (none, or too large)."},
        {sources, sources.size(), " sent more than 64 KiB while the stream was set up."}};
    for (const auto& c : cases) {
        HostileServer server(c.body, c.declared);
        const std::string label = "127.0.0.1:" + std::to_string(server.port());
        SCOPED_TRACE(c.error);
        // The peak is counted from here on (where the kernel lets it be reset).
        std::ofstream("/proc/self/clear_refs") << "5";
        const int64_t before = std::max(residentKib("VmRSS:"), residentKib("VmHWM:"));
        ASSERT_GT(before, 0);
        Reader reader;
        auto o = options("rtsp://viewer:secret@" + label + "/stream");
        o.connectTimeout = 3s;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const auto started = std::chrono::steady_clock::now();
            reader.source.start(o);
            Event e;
            ASSERT_TRUE(reader.next(&e));
            ASSERT_EQ(e.type, Type::Failed);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the body was read up to the deadline";
            EXPECT_EQ(e.error, "The camera at " + label + c.error);
        }
        reader.source.stop();
        EXPECT_EQ(server.connections(), 2);
        EXPECT_LT((residentKib("VmHWM:") - before) / 1024, 64) << "MiB taken for what the server declared";
    }
}

TEST(JpegEncoder, RoundTripsThroughTheDecoder) {
    QImage picture(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) picture.setPixel(x, y, qRgb(x * 4, y * 5, x < 32 ? 200 : 30));
    }
    const std::vector<uint8_t> jpeg = encodeJpeg(picture, 90);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    QImage decoded;
    JpegDecoder decoder;
    ASSERT_TRUE(decoder.decode(jpeg.data(), jpeg.size(), decoded));
    ASSERT_EQ(decoded.size(), picture.size());
    for (const QPoint p : {QPoint(4, 4), QPoint(40, 10), QPoint(60, 44), QPoint(10, 40)}) {
        const QRgb a = picture.pixel(p), b = decoded.pixel(p);
        EXPECT_NEAR(qRed(a), qRed(b), 16);
        EXPECT_NEAR(qGreen(a), qGreen(b), 16);
        EXPECT_NEAR(qBlue(a), qBlue(b), 16);
    }
    EXPECT_TRUE(encodeJpeg(QImage()).empty());
    // Another format is converted first.
    EXPECT_FALSE(encodeJpeg(picture.convertToFormat(QImage::Format_Grayscale8)).empty());
}

// Today's cameras send 8 and 12 Mpx: the preview decodes them at 1/8 of each
// side into an image of the panel's size; nothing of the source size is
// ever allocated (the full-size image alone would be 33 or 48 MB).
TEST(JpegDecoder, LargePicturesArePreviewedFromAnEighthIntoASmallImage) {
    struct Case {
        QSize size;
        QSize shown;  // on the 320 x 240 panel
    };
    for (const Case& c : {Case{{3840, 2160}, {320, 180}}, Case{{4000, 3000}, {320, 240}}}) {
        SCOPED_TRACE(c.size.width());
        QImage picture(c.size, QImage::Format_RGB32);
        picture.fill(Qt::red);
        for (int y = 0; y < c.size.height(); ++y) {
            std::fill_n(reinterpret_cast<QRgb*>(picture.scanLine(y)) + c.size.width() / 2, c.size.width() / 2,
                        qRgb(0, 0, 255));
        }
        const std::vector<uint8_t> jpeg = encodeJpeg(picture, 80);
        picture = QImage();
        JpegDecoder decoder;
        size_t heapDuring = 0;
        const auto inUse = [] {
            const struct mallinfo2 m = mallinfo2();
            return m.uordblks + m.hblkhd;
        };
        // Asked for once libjpeg has set itself up for the picture.
        decoder.setImageAllocator([&](QSize size) {
            heapDuring = inUse();
            return QImage(size, QImage::Format_RGB32);
        });
        QImage preview;
        const size_t heapBefore = inUse();
        ASSERT_TRUE(decoder.decode(jpeg.data(), jpeg.size(), preview, 320, 240)) << decoder.refusal();
        EXPECT_TRUE(decoder.refusal().empty());
        EXPECT_EQ(preview.size(), c.shown);
        EXPECT_LT(heapDuring, heapBefore + 1024 * 1024);
        const QRgb left = preview.pixel(10, c.shown.height() / 2), right = preview.pixel(c.shown.width() - 10, 20);
        EXPECT_GT(qRed(left), 200);
        EXPECT_LT(qBlue(left), 60);
        EXPECT_GT(qBlue(right), 200);
        EXPECT_LT(qRed(right), 60);
    }
}

// A whole JPEG, FF D8 to FF D9, that is broken inside, or whose frame header
// claims more than is decoded, is refused and says why; the last good image
// stays.
TEST(JpegDecoder, ABrokenOrOversizedPictureIsRefusedAndSaysWhy) {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::green);
    const std::vector<uint8_t> good = encodeJpeg(picture, 90);
    size_t sof = 2;
    while (!(good[sof] == 0xFF && good[sof + 1] == 0xC0)) sof += 2 + (good[sof + 2] << 8 | good[sof + 3]);
    auto broken = good;
    broken[sof + 11] = 0x00;  // the first component's sampling factors
    auto huge = good;
    for (const size_t at : {sof + 5, sof + 7}) {  // 9000 x 9000
        huge[at] = 9000 >> 8;
        huge[at + 1] = 9000 & 0xFF;
    }
    JpegDecoder decoder;
    QImage image;
    ASSERT_TRUE(decoder.decode(good.data(), good.size(), image, 320, 240));
    const QImage shown = image;
    EXPECT_FALSE(decoder.decode(broken.data(), broken.size(), image, 320, 240));
    EXPECT_FALSE(decoder.refusal().empty());
    EXPECT_EQ(image, shown);
    EXPECT_FALSE(decoder.decode(huge.data(), huge.size(), image, 320, 240));
    EXPECT_EQ(decoder.refusal(), "its frame header names 9000 x 9000 pixels (at most 8192 x 8192 are decoded)");
    EXPECT_EQ(image, shown);
    // A full-size image is made of the source size: bounded further.
    auto large = good;
    for (const size_t at : {sof + 5, sof + 7}) {  // 5000 x 5000
        large[at] = 5000 >> 8;
        large[at + 1] = 5000 & 0xFF;
    }
    EXPECT_FALSE(decoder.decode(large.data(), large.size(), image));
    EXPECT_EQ(decoder.refusal(), "its frame header names 5000 x 5000 pixels (at most 4096 x 4096 at full size)");
}

}  // namespace
}  // namespace ipcam

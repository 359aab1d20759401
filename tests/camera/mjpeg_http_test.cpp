#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/secrets.h"
#include "camera/mjpeg_http.h"

namespace ipcam {
namespace {

using namespace std::string_literals;
using State = CameraStream::State;

struct Outcome {
    State state = State::Waiting;
    std::vector<std::string> pictures;
    std::string error;
    uint64_t dropped = 0;
};

// One connection's answer fed whole (split 0), byte by byte (1) or in
// random pieces of 1..23 bytes (any other split, the seed).
Outcome receive(MjpegHttpStream& s, std::string_view answer, unsigned split) {
    Outcome out;
    std::mt19937 random(split);
    s.reset();
    for (size_t at = 0; at < answer.size();) {
        const size_t n = std::min<size_t>(split == 0 ? answer.size() : split == 1 ? 1 : 1 + random() % 23,
                                          answer.size() - at);
        out.state = s.feed({reinterpret_cast<const uint8_t*>(answer.data() + at), n},
                           [&](std::vector<uint8_t>& p) { out.pictures.emplace_back(p.begin(), p.end()); });
        at += n;
    }
    out.error = s.errorText();
    out.dropped = s.droppedParts();
    return out;
}

CameraUrl camera(std::string user = {}, std::string password = {}, std::string path = "/video.mjpg") {
    CameraUrl u;
    u.host = "cam.test";
    u.path = std::move(path);
    u.user = std::move(user);
    u.password = std::move(password);
    return u;
}

TEST(CameraUrl, ParsesTheForms) {
    struct Case {
        const char* url;
        std::string host;
        uint16_t port;
        std::string path, user, password, redacted;
    };
    for (const Case& c : {
             Case{"http://cam.local/video.mjpg", "cam.local", 80, "/video.mjpg", "", "", "http://cam.local/video.mjpg"},
             Case{" HTTP://admin:se%40cret%3A1@192.168.1.20:8080/cgi-bin/mjpg?res=hd&x=%20 ", "192.168.1.20", 8080,
                  "/cgi-bin/mjpg?res=hd&x=%20", "admin", "se@cret:1",
                  "http://admin:***@192.168.1.20:8080/cgi-bin/mjpg?res=***&x=***"},
             Case{"http://[fe80::1]:81", "fe80::1", 81, "/", "", "", "http://[fe80::1]:81/"},
             Case{"http://o%27neil@cam?x=1#top", "cam", 80, "/?x=1", "o'neil", "", "http://o'neil@cam/?x=***"},
             Case{"http://cam:/a b/\xC3\xA9", "cam", 80, "/a%20b/%C3%A9", "", "", "http://cam/a%20b/%C3%A9"},
             Case{"rtsp://admin:p%40ss@cam:8554/live/ch0", "cam", 8554, "/live/ch0", "admin", "p@ss",
                  "rtsp://admin:***@cam:8554/live/ch0"},
             Case{"RTSP://cam/h264", "cam", 554, "/h264", "", "", "rtsp://cam/h264"},
         }) {
        std::string error;
        const auto u = parseCameraUrl(c.url, &error);
        ASSERT_TRUE(u) << c.url << ": " << error;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
        EXPECT_EQ(u->user, c.user) << c.url;
        EXPECT_EQ(u->password, c.password) << c.url;
        EXPECT_EQ(redactedUrl(*u), c.redacted) << c.url;
    }
    // The credentials go to the RTSP library escaped as they were written.
    EXPECT_EQ(fullUrl(*parseCameraUrl("rtsp://admin:p%40ss@cam:8554/live", nullptr)), "rtsp://admin:p%40ss@cam:8554/live");
    for (const auto& [url, text] : std::vector<std::pair<const char*, std::string>>{
             {"https://cam/", "only http:// and rtsp:// camera addresses are supported"},
             {"rtsps://cam/stream", "only http:// and rtsp:// camera addresses are supported"},
             {"cam.local/video", "only http:// and rtsp:// camera addresses are supported"},
             {"http:///video", "the camera address names no host"},
             {"http://admin:pw@:8080/", "the camera address names no host"},
             {"http://cam:0/", "the camera's port is a number from 1 to 65535"},
             {"http://cam:65536/", "the camera's port is a number from 1 to 65535"},
             {"http://cam:8o/", "the camera's port is a number from 1 to 65535"},
             {"http://[fe80::1/", "the camera's IPv6 address lacks its closing bracket"},
             {"http://[cam]/", "the camera's IPv6 address is not one"},
             {"http://fe80::1/", "an IPv6 camera address is written in brackets: http://[address]/"},
             {"http://u:%zz@cam/", "the user name or password holds a broken %-escape"},
             {"http://u%0D%0A:pw@cam/", "the user name holds a control character"},
             {"http://ca m/", "the camera's host name holds a character no host name holds"},
             // A password pasted as it is: where the host begins is a guess.
             {"http://admin:1234/abcd@127.0.0.1:8081/stream",
              "the user name or password holds a \"/\", which must be written %2F (an \"@\" in the path or query: "
              "%40)"},
             {"http://admin:pass/word@cam/",
              "the user name or password holds a \"/\", which must be written %2F (an \"@\" in the path or query: "
              "%40)"},
             {"rtsp://admin:12?34@cam/",
              "the user name or password holds a \"?\", which must be written %3F (an \"@\" in the path or query: "
              "%40)"},
             {"http://admin:a@b#c@cam/",
              "the user name or password holds a \"#\", which must be written %23 (an \"@\" in the path or query: "
              "%40)"},
         }) {
        std::string error;
        EXPECT_FALSE(parseCameraUrl(url, &error)) << url;
        EXPECT_EQ(error, text) << url;
    }
}

// However an address is written, what the log gets of it holds no password
// and no query value (many cameras take their credentials there).
TEST(CameraUrl, NoPasswordOrQueryValueReachesAText) {
    const std::string pasted = "http://admin:1234/abcd@127.0.0.1:8081/stream";
    std::string error;
    const auto escaped = escapeCameraUrl(" " + pasted + " ", &error);
    ASSERT_TRUE(escaped) << error;
    EXPECT_EQ(*escaped, "http://admin:1234%2Fabcd@127.0.0.1:8081/stream");
    EXPECT_EQ(parseCameraUrl(*escaped, nullptr)->password, "1234/abcd");
    EXPECT_EQ(escapeCameraUrl("http://cam:8o/", &error), std::nullopt);
    EXPECT_EQ(error, "the camera's port is a number from 1 to 65535");

    EXPECT_EQ(redactedUrl(*parseCameraUrl("http://127.0.0.1:8081/video?user=admin&pwd=Secret9&&flag", nullptr)),
              "http://127.0.0.1:8081/video?user=***&pwd=***&&***");
    // Free text: any address in it, whether it parses or not.
    EXPECT_EQ(maskSecrets("Link lost: " + pasted + " (refused); rtsp://u:p%2Fw@cam/x?a=1 and " +
                          "tcp://cam:554?timeout=5 failed"),
              "Link lost: http://***@127.0.0.1:8081/stream (refused); rtsp://u:***@cam/x?a=*** and "
              "tcp://cam:554?timeout=*** failed");
    // Registered secrets are masked anywhere, as written, decoded or escaped.
    setSecrets("Camera_URL", cameraUrlSecrets(pasted));
    EXPECT_EQ(maskSecrets("a 1234/abcd b 1234%2Fabcd c"), "a *** b *** c");
    setSecrets("Camera_URL", {});
    EXPECT_EQ(maskSecrets("a 1234/abcd"), "a 1234/abcd");
}

TEST(MjpegHttpStream, RequestNamesTheHostAndAsksForTheStream) {
    MjpegHttpStream s(*parseCameraUrl("http://admin:pw@[fe80::1]:81/cgi/mjpg?a=1", nullptr));
    EXPECT_EQ(s.request(),  // no Authorization before the camera asks for one
              "GET /cgi/mjpg?a=1 HTTP/1.1\r\nHost: [fe80::1]:81\r\nUser-Agent: IPCam Recorder/1.5\r\n"
              "Accept: multipart/x-mixed-replace, image/jpeg\r\nConnection: close\r\n\r\n");
}

// Stand-ins for JPEG pictures: only their first and last bytes matter to the
// framing. They hold what a careless search would cut them at.
const std::string kJfif = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\r\n--myboundar\r\n-\xFF\x00 a\n"s + "\xFF\xD9"s;
const std::string kExif = "\xFF\xD8\xFF\xE1" "Exif \xFF\xD8\xFF\xDB thumb \xFF\xD9"s + " main\r\n\xFF\xD9"s;
const std::string kDqt = "\xFF\xD8\xFF\xDB\x00\x43 --myboundaryX \xFF\xD9"s;
// Only whole with a Content-Length: a delimiter line inside it.
const std::string kInner = "\xFF\xD8\xFF\xE0 a\r\n--myboundary\r\nb \xFF\xD9"s;
const std::string kBig = "\xFF\xD8\xFF\xE0"s + std::string(100, 'a') + "\xFF\xD9"s;

std::string chunked(std::string_view body, unsigned seed) {
    std::mt19937 random(seed);
    std::string out;
    for (size_t at = 0; at < body.size();) {
        const size_t n = std::min<size_t>(1 + random() % 30, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, random() % 2 ? "%zx" : "%zX", n);
        out += size + std::string(random() % 3 == 0 ? ";name=\"value\"" : "") + "\r\n";
        out += std::string(body.substr(at, n)) + "\r\n";
        at += n;
    }
    return out + "0\r\nX-Trailer: 1\r\n\r\n";
}

// Each style also as servers send it with no boundary declared (ffmpeg's
// and VLC's application/octet-stream, image/jpeg, no type, multipart with
// no boundary): the boundary is learnt from the body.
TEST(MjpegHttpStream, FramingStylesGiveTheSamePicturesHoweverCut) {
    const std::string type = "multipart/x-mixed-replace; boundary=myboundary";
    const std::string d = "\r\n--myboundary\r\n";
    const std::string jpeg = "Content-Type: image/jpeg\r\n";
    const auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
    struct Case {
        const char* name;
        std::string contentType, body;
        std::vector<std::string> pictures;
        uint64_t dropped = 0;
        size_t limit = MjpegHttpStream::kPictureLimit;
        bool declaredOnly = false;  // delimiter lines without "--": nothing to learn from
    };
    const Case cases[] = {
        {"standard", type, "--myboundary\r\n" + jpeg + "\r\n" + kJfif + d + jpeg + "\r\n" + kExif + d, {kJfif, kExif}},
        {"quoted boundary", "multipart/x-mixed-replace;boundary=\"my boundary\"",
         "--my boundary\r\n\r\n" + kJfif + "\r\n--my boundary\r\n" + kDqt + "\r\n--my boundary\r\n", {kJfif, kDqt}},
        {"declared with dashes", "multipart/x-mixed-replace; boundary=--myboundary",
         "--myboundary\r\n" + jpeg + "\r\n" + kJfif + "\r\n----myboundary\r\n" + jpeg + "\r\n" + kExif + d,
         {kJfif, kExif}},
        {"bare delimiter, no part headers", "multipart/x-mixed-replace; boundary=EOB",
         "EOB\r\n" + kJfif + "\r\nEOB\r\n" + kDqt + "\r\nEOB\r\n", {kJfif, kDqt}, 0, MjpegHttpStream::kPictureLimit,
         true},
        {"delimiter right after the picture", type,
         "--myboundary\r\n" + jpeg + "\r\n" + kJfif + "--myboundary\r\n" + jpeg + "\r\n" + kExif + "--myboundary--\r\n",
         {kJfif, kExif}},
        {"part headers first", type, jpeg + "\r\n" + kJfif + d + jpeg + "\r\n" + kExif + d, {kJfif, kExif}},
        {"picture first", type, kJfif + d + kExif + d, {kJfif, kExif}},
        {"empty parts", type, "--myboundary\r\n--myboundary\r\n" + jpeg + "\r\n" + kJfif + d + d + jpeg + "\r\n" + kDqt + d,
         {kJfif, kDqt}},
        {"bare line feeds", type,
         "--myboundary\nContent-Type: image/jpeg\n\n" + kJfif + "\n--myboundary\n\n" + kExif + "\n--myboundary\n",
         {kJfif, kExif}},
        {"preamble and padding", type,
         "preamble text\r\n\r\n--myboundary\r\n" + jpeg + "\r\n\r\n" + kJfif + "\r\n\r\n \r\n--myboundary \r\n" + kDqt + d,
         {kJfif, kDqt}, 1},
        {"exact Content-Length", "multipart/mixed;boundary=myboundary",
         "--myboundary\r\n" + jpeg + length(kInner.size()) + "\r\n" + kInner + d + jpeg +
             length(kExif.size() + 2) + "\r\n" + kExif + d,
         {kInner, kExif}},
        {"wrong Content-Length", type,
         "--myboundary\r\n" + length(kJfif.size() + 40) + "\r\n" + kJfif + d +
             length(kExif.size() - 5) + "\r\n" + kExif + d + length(0) + "\r\n" + kDqt + d,
         {kJfif, kExif, kDqt}},
        {"header case and folding", type,
         "--myboundary\r\ncontent-length:  " + std::to_string(kInner.size()) + " \r\nX-Folded: a\r\n b\r\n\r\n" + kInner + d,
         {kInner}},
        {"no JPEG, a JPEG cut short", type,
         "--myboundary\r\nContent-Type: text/plain\r\n\r\nhello" + d + "\r\n" + kJfif.substr(0, 12) + d + kJfif + d +
             "\xFF\xD8\x00 no marker"s + d,
         {kJfif}, 3},
        {"larger than the limit", type,
         "--myboundary\r\n" + jpeg + "\r\n" + kBig + d + length(kBig.size()) + "\r\n" + kBig + d + kJfif + d,
         {kJfif}, 2, 64},
    };
    const char* const undeclared[] = {"application/octet-stream", "image/jpeg", "", "multipart/x-mixed-replace"};
    size_t turn = 0;
    for (const Case& c : cases) {
        std::vector<std::string> types{c.contentType};
        if (!c.declaredOnly) types.push_back(undeclared[turn++ % std::size(undeclared)]);
        for (size_t k = 0; k < types.size() * 3; ++k) {
            const std::string& type = types[k / 3];
            const std::string transport = std::array{"HTTP/1.1", "HTTP/1.1 chunked", "HTTP/1.0 chunked"}[k % 3];
            const bool chunks = transport.ends_with("chunked");
            const std::string answer = transport.substr(0, 8) + " 200 OK\r\n" +
                                       (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
                                       (chunks ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n" +
                                       (chunks ? chunked(c.body, 7) : c.body);
            for (unsigned split : {0u, 1u, 2u, 3u, 4u}) {
                MjpegHttpStream s(camera(), c.limit);
                const Outcome o = receive(s, answer, split);
                const std::string where = std::string(c.name) + ", " + (type.empty() ? "no type" : type) + ", " +
                                          transport + ", split " + std::to_string(split);
                EXPECT_EQ(o.state, State::Streaming) << where << ": " << o.error;
                EXPECT_EQ(o.pictures, c.pictures) << where;
                EXPECT_EQ(o.dropped, c.dropped) << where;
            }
        }
    }
}

// Also a body with no declared boundary that holds no delimiter line within
// the look-ahead: nothing is handed on; and a single picture (a snapshot
// camera's answer), handed on before the stream fails.
TEST(MjpegHttpStream, AnswersThatAreNoStreamFailWithWhatCameBack) {
    CameraUrl url = camera();
    url.port = 8080;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n";
    const std::string octets = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string dashes;  // lines that start "--" but are followed by no part
    while (dashes.size() <= MjpegHttpStream::kLearnLimit) dashes += "--frame\r\n\r\ntext\r\n--\r\nContent-Type: x\r\n";
    const std::string snapshot = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n";
    for (const auto& [answer, state, text] : std::vector<std::tuple<std::string, State, std::string>>{
             {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", State::Failed,
              "The camera at cam.test:8080 answered 404 Not Found"},
             {"\r\nHTTP/1.0 503\r\n\r\n", State::Failed, "The camera at cam.test:8080 answered 503"},
             {"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html>", State::Failed,
              "The camera at cam.test:8080 answered with text/html, not a stream of pictures"},
             {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", State::Failed,
              "The camera at cam.test:8080 answered with no content type, not a stream of pictures"},
             {octets + std::string(MjpegHttpStream::kLearnLimit + 1, 'x'), State::Failed,
              "The camera at cam.test:8080 answered with application/octet-stream, not a stream of pictures (it began "
              "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\")"},
             {octets + dashes, State::Failed,
              "The camera at cam.test:8080 answered with application/octet-stream, not a stream of pictures (it began "
              "\"--frame\")"},
             {octets + "\xFF\xD8\xFF" + std::string(MjpegHttpStream::kLearnLimit, 'x'), State::Waiting, ""},
             {snapshot + "Content-Length: " + std::to_string(kBig.size()) + "\r\n\r\n" + kBig, State::Failed,
              "The camera at cam.test:8080 answered with a single picture (image/jpeg), not a stream of pictures"},
             {snapshot + "Transfer-Encoding: chunked\r\n\r\n" + chunked(kInner, 3), State::Failed,
              "The camera at cam.test:8080 answered with a single picture (image/jpeg), not a stream of pictures"},
             {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + std::string(201, 'b') +
                  "\r\n\r\n",
              State::Failed, "The camera at cam.test:8080 sent multipart/x-mixed-replace without a usable boundary"},
             {"RTSP/1.0 200 OK\r\n\r\n", State::Failed, "The camera at cam.test:8080 did not answer in HTTP"},
             {"HTTP/2 200\r\n\r\n", State::Failed, "The camera at cam.test:8080 did not answer in HTTP"},
             {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\n", State::Failed,
              "The camera at cam.test:8080 sent an answer header longer than 16 KiB"},
             {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", State::Failed,
              "The camera at cam.test:8080 sent the stream in a transfer coding this program cannot read (gzip, chunked)"},
             {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::Failed,
              "The camera at cam.test:8080 sent a broken chunked stream"},
             {ok + "Transfer-Encoding: chunked\r\n\r\n10000001\r\n", State::Failed,
              "The camera at cam.test:8080 sent a broken chunked stream"},
             {"http/1.1 200 OK\r\ncontent-TYPE: Multipart/X-Mixed-Replace;\r\n\tBoundary=\"b\"\r\n\r\n", State::Streaming,
              ""},
             {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n", State::Rejected,
              "The camera at cam.test:8080 asks for a user name and password"},
         }) {
        for (unsigned split : {0u, 1u, 2u}) {
            MjpegHttpStream s(url);
            const Outcome o = receive(s, answer, split);
            EXPECT_EQ(o.state, state) << answer.substr(0, 60) << ", split " << split;
            EXPECT_EQ(o.error, text) << answer.substr(0, 60) << ", split " << split;
            const bool one = text.find("single picture") != std::string::npos;
            EXPECT_EQ(o.pictures.size(), one ? 1u : 0u) << answer.substr(0, 60) << ", split " << split;
            EXPECT_EQ(s.answeredOnePicture(), one) << answer.substr(0, 60) << ", split " << split;
        }
    }
}

std::string hash(const EVP_MD* md, const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", d[i]);
        hex += b;
    }
    return hex;
}

// The fields of the request's "Authorization: Digest" line; empty without one.
std::map<std::string, std::string> digestFields(const std::string& request) {
    std::map<std::string, std::string> fields;
    const size_t at = request.find("\r\nAuthorization: Digest ");
    if (at == std::string::npos) return fields;
    const std::string line = request.substr(at + 24, request.find("\r\n", at + 2) - at - 24);
    for (size_t i = 0; i < line.size();) {
        const size_t eq = line.find('=', i);
        const std::string name = line.substr(i, eq - i);
        size_t end;
        if (line[eq + 1] == '"') {
            end = line.find('"', eq + 2);
            fields[name] = line.substr(eq + 2, end - eq - 2);
            ++end;
        } else {
            end = std::min(line.find(',', eq), line.size());
            fields[name] = line.substr(eq + 1, end - eq - 1);
        }
        i = end + 2;  // ", "
    }
    return fields;
}

TEST(MjpegHttpStream, DigestAnswersTheChallengeByTheFormula) {
    struct Case {
        std::string user, password, path, challenge, known;  // known: the response given in the RFC's example
        std::string qop;
    };
    for (const Case& c : {
             Case{"Mufasa", "Circle Of Life", "/dir/index.html",
                  "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                  "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                  "6629fae49393a05397450978507c4ef1", "auth"},
             Case{"Mufasa", "Circle of Life", "/dir/index.html",
                  "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
                  "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                  "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
                  "8ca523f5e9506fed4657c9700eebdbec", "auth"},
             Case{"Mufasa", "Circle of Life", "/dir/index.html",
                  "WWW-Authenticate: Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
                  "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                  "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
                  "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", "auth"},
             Case{"admin", "pw", "/video.mjpg?res=1",
                  "www-authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: digest realm=\"cam\",nonce=n0nce", "", ""},
             Case{"admin", "pw", "/video.mjpg",
                  "WWW-Authenticate: Basic realm=\"cam\", Digest realm=\"cam\", nonce=\"abc\", qop=auth", "", "auth"},
         }) {
        const bool rfc7616 = c.challenge.find("example.org") != std::string::npos;
        const std::string cnonce = rfc7616 ? "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ" : "0a4f113b";
        const EVP_MD* md = c.challenge.find("SHA-256") != std::string::npos ? EVP_sha256() : EVP_md5();
        MjpegHttpStream s(camera(c.user, c.password, c.path), MjpegHttpStream::kPictureLimit, [&] { return cnonce; });
        EXPECT_TRUE(digestFields(s.request()).empty());
        ASSERT_EQ(receive(s, "HTTP/1.1 401 Unauthorized\r\n" + c.challenge + "\r\n\r\n", 1).state, State::Challenged)
            << c.challenge;
        for (const char* nc : {"00000001", "00000002"}) {  // the answer, then a later connection with the same nonce
            auto f = digestFields(s.request());
            EXPECT_EQ(f["username"], c.user);
            EXPECT_EQ(f["uri"], c.path);
            EXPECT_EQ(f.count("opaque"), c.challenge.find("opaque") != std::string::npos ? 1u : 0u);
            EXPECT_EQ(f.count("algorithm"), c.challenge.find("algorithm") != std::string::npos ? 1u : 0u);
            const std::string ha1 = hash(md, c.user + ":" + f["realm"] + ":" + c.password);
            const std::string ha2 = hash(md, "GET:" + c.path);
            if (c.qop.empty()) {
                EXPECT_EQ(f.count("qop") + f.count("nc") + f.count("cnonce"), 0u);
                EXPECT_EQ(f["response"], hash(md, ha1 + ":" + f["nonce"] + ":" + ha2));
            } else {
                EXPECT_EQ(f["qop"], c.qop);
                EXPECT_EQ(f["nc"], nc);
                EXPECT_EQ(f["cnonce"], cnonce);
                EXPECT_EQ(f["response"], hash(md, ha1 + ":" + f["nonce"] + ":" + nc + ":" + cnonce + ":auth:" + ha2));
            }
            if (!c.known.empty() && std::string_view(nc) == "00000001") {
                EXPECT_EQ(f["response"], c.known);
            }
            s.reset();
        }
    }
}

TEST(MjpegHttpStream, RefusedAnswerIsRejectedButAnOutdatedOneIsAskedAgain) {
    const std::string password = "Secr3t!pw";
    MjpegHttpStream s(camera("admin", password), MjpegHttpStream::kPictureLimit, [] { return "c"; });
    const auto challenge = [](const std::string& params) {
        return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", qop=\"auth\", " + params + "\r\n\r\n";
    };
    const std::string basic = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
    const std::string stream = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n";
    s.request();
    EXPECT_EQ(receive(s, challenge("nonce=\"a\""), 0).state, State::Challenged);
    EXPECT_EQ(digestFields(s.request())["nonce"], "a");
    EXPECT_EQ(receive(s, stream, 0).state, State::Streaming);
    EXPECT_EQ(digestFields(s.request())["nc"], "00000002");  // a reconnect: the nonce has expired meanwhile
    EXPECT_EQ(receive(s, challenge("nonce=\"b\""), 0).state, State::Challenged);
    EXPECT_EQ(digestFields(s.request())["nc"], "00000001");
    EXPECT_EQ(receive(s, challenge("nonce=\"c\", stale=TRUE"), 0).state, State::Challenged);
    EXPECT_EQ(digestFields(s.request())["nonce"], "c");
    Outcome o = receive(s, challenge("nonce=\"d\""), 0);
    EXPECT_EQ(o.state, State::Rejected);
    EXPECT_EQ(o.error, "The camera at cam.test refused the user name or password");

    // Basic the same way; the Authorization only after the challenge.
    MjpegHttpStream b(camera("admin", "p@ss:w0rd"));
    EXPECT_EQ(b.request().find("Authorization"), std::string::npos);
    EXPECT_EQ(receive(b, basic, 2).state, State::Challenged);
    EXPECT_NE(b.request().find("\r\nAuthorization: Basic YWRtaW46cEBzczp3MHJk\r\n"), std::string::npos);
    o = receive(b, basic, 1);
    EXPECT_EQ(o.state, State::Rejected);
    EXPECT_EQ(o.error, "The camera at cam.test refused the user name or password");

    // What the camera says never brings the password into the text.
    MjpegHttpStream e(camera("admin", password));
    o = receive(e, "HTTP/1.1 403 " + password + " refused\r\n\r\n", 0);
    EXPECT_EQ(o.error, "The camera at cam.test answered 403 *** refused");
    o = receive(e, "HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\n\r\n", 0);
    EXPECT_EQ(o.state, State::Failed);
    EXPECT_EQ(o.error, "The camera at cam.test asks for a sign-in this program cannot give (ntlm)");
}

}  // namespace
}  // namespace ipcam

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/ini_file.h"
#include "settings/settings_store.h"
#include "settings/settings_validation.h"

namespace ipcam {

void PrintTo(const SettingsProblem& p, std::ostream* os) {
    *os << settingsKey(p.field) << " code " << static_cast<int>(p.code) << " \"" << p.text << "\"";
}

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> expectedKeyOrder() {
    std::vector<std::string> keys = {"Host_Addr", "Host_Port", "IPCAM_Password", "Descriptor", "AVI_Directory",
                                     "Motion_Detection_Enabled", "Motion_sensitivity", "Resolution", "Frequency",
                                     "Quality", "Brightness", "Orientation"};
    for (int d = 0; d < 7; ++d)
        for (int h = 0; h < 24; ++h)
            keys.push_back("TimeBlock" + std::to_string(d) + "_" + std::to_string(h));
    for (const char* k : {"Alarm_Email_Enabled", "SMTP_Server", "SMTP_Sender", "SMTP_Receiver", "SMTP_Copy",
                          "SMTP_EmailAccount", "SMTP_EmailPassword", "SMTP_Auth_Enabled", "Motion_Preroll_Seconds",
                          "Keep_Days", "Camera_URL", "Camera_Preview_URL", "Camera_Snapshot_Rate", "Web_Address", "Web_User",
                          "Web_Password_Hash", "Web_TLS_Cert", "Web_TLS_Key"})
        keys.emplace_back(k);
    return keys;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    std::string file(const char* name = "ipcam-recorder.INI") const { return dir.path().toStdString() + "/" + name; }

    CameraSettings loadFrom(const std::string& text) const {
        writeAll(file(), text);
        CameraSettings s;
        SettingsStore(file()).load(s);
        return s;
    }

    QTemporaryDir dir;
};

TEST_F(SettingsStoreTest, FirstRunFileHoldsAllKeysInOrderOwnerOnly) {
    CameraSettings s;
    applyFirstRunDefaults(s, "/srv/avi");
    SettingsStore store(file());
    EXPECT_FALSE(store.exists());
    store.save(s);
    EXPECT_TRUE(store.exists());
    EXPECT_EQ(modeOf(file()), 0600u);

    const std::vector<std::string> lines = linesOf(readAll(file()));
    ASSERT_EQ(lines.size(), 199u);
    EXPECT_EQ(lines[0], "[IPCAM_1]");
    const std::vector<std::string> keys = expectedKeyOrder();
    ASSERT_EQ(keys.size(), 198u);
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find('=')), keys[i]);

    const IniFile ini = IniFile::fromText(readAll(file()));
    EXPECT_EQ(ini.value("IPCAM_1", "Host_Addr"), "192.168.0.114");
    EXPECT_EQ(ini.value("IPCAM_1", "Host_Port"), "80");
    EXPECT_EQ(ini.value("IPCAM_1", "IPCAM_Password"), "pxwqe");
    EXPECT_EQ(ini.value("IPCAM_1", "AVI_Directory"), "/srv/avi");
    for (const char* k : {"Resolution", "Frequency", "Quality", "Brightness"})
        EXPECT_EQ(ini.value("IPCAM_1", k), "1") << k;
    EXPECT_EQ(ini.value("IPCAM_1", "Orientation"), "0");
    EXPECT_EQ(ini.value("IPCAM_1", "Motion_sensitivity"), "0");
    EXPECT_EQ(ini.value("IPCAM_1", "TimeBlock6_23"), "0");
    EXPECT_EQ(ini.value("IPCAM_1", "SMTP_Server"), "");
    EXPECT_EQ(ini.value("IPCAM_1", "Motion_Preroll_Seconds"), "0");
    EXPECT_EQ(ini.value("IPCAM_1", "Keep_Days"), "0");
    EXPECT_EQ(ini.value("IPCAM_1", "Camera_URL"), "");
    EXPECT_EQ(ini.value("IPCAM_1", "Camera_Snapshot_Rate"), "2");
    // The web page is off and has no password until one is set.
    EXPECT_EQ(ini.value("IPCAM_1", "Web_Address"), "");
    EXPECT_EQ(ini.value("IPCAM_1", "Web_User"), "admin");
    EXPECT_EQ(ini.value("IPCAM_1", "Web_Password_Hash"), "");

    CameraSettings back;
    store.load(back);
    EXPECT_EQ(back, s);
}

TEST_F(SettingsStoreTest, LoadConvertsValuesLikeTheProfileReader) {
    const std::string longDir(3000, 'd');
    CameraSettings s = loadFrom("[IPCAM_1]\nHost_Port=70000\nResolution=0x2\nAVI_Directory=" + longDir +
                                "\nTimeBlock3_10=2\nTimeBlock0_0=0x1FF\nMotion_Detection_Enabled=5\n"
                                "Quality=12abc\nBrightness=$10\nOrientation=-1\n");
    EXPECT_EQ(s.hostPort, 4464);
    EXPECT_EQ(s.resolution, 2);
    EXPECT_EQ(s.aviDirectory, std::string(2047, 'd'));
    EXPECT_EQ(s.schedule.at(3, 10), 2);   // kept, not reduced to 0/1
    EXPECT_EQ(s.schedule.at(0, 0), 0xFF); // low 8 bits
    EXPECT_EQ(s.motionDetectionEnabled, 1);
    EXPECT_EQ(s.quality, 0);              // does not parse: default
    EXPECT_EQ(s.brightness, 16);
    EXPECT_EQ(s.orientation, 255);

    EXPECT_EQ(loadFrom("[IPCAM_1]\nHost_Port=abc\n").hostPort, 0);
    EXPECT_EQ(loadFrom("[IPCAM_1]\nHost_Port=8080abc\n").hostPort, 8080);
    EXPECT_EQ(loadFrom("[IPCAM_1]\nHost_Port=-1\n").hostPort, 65535);
}

TEST_F(SettingsStoreTest, PrerollAndKeepDaysRoundTripAndAreHeldInRange) {
    CameraSettings s;
    s.motionPrerollSeconds = 10;
    s.keepDays = 3650;
    SettingsStore store(file());
    store.save(s);
    CameraSettings back;
    store.load(back);
    EXPECT_EQ(back.motionPrerollSeconds, 10);
    EXPECT_EQ(back.keepDays, 3650);
    // A file edited by hand: out of range is taken at the nearest end.
    std::string text = readAll(file());
    text.replace(text.find("Motion_Preroll_Seconds=10"), 25, "Motion_Preroll_Seconds=99");
    text.replace(text.find("Keep_Days=3650"), 14, "Keep_Days=-5");
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    store.load(back);
    EXPECT_EQ(back.motionPrerollSeconds, 10);
    EXPECT_EQ(back.keepDays, 0);
}

TEST_F(SettingsStoreTest, PortRoundTripsAtItsLimit) {
    CameraSettings s = loadFrom("[IPCAM_1]\nHost_Port=65535\n");
    EXPECT_EQ(s.hostPort, 65535);
    SettingsStore(file()).save(s);
    EXPECT_EQ(IniFile::read(file()).value("IPCAM_1", "Host_Port"), "65535");
}

TEST_F(SettingsStoreTest, MissingKeysAndOtherSectionsGiveDefaults) {
    CameraSettings s;
    s.hostAddress = "old";
    s.hostPort = 99;
    s.schedule.at(2, 2) = 1;
    writeAll(file(), "[IPCAM_2]\nHost_Addr=second\nResolution=2\n[ipcam_1]\nhost_ADDR = 127.0.0.1 \n");
    SettingsStore(file()).load(s);
    EXPECT_EQ(s.hostAddress, "127.0.0.1");
    EXPECT_EQ(s.hostPort, 0);
    EXPECT_EQ(s.resolution, 0);
    EXPECT_EQ(s.schedule.at(2, 2), 0);

    CameraSettings none;
    none.cameraPassword = "x";
    SettingsStore(file("absent.INI")).load(none);
    EXPECT_EQ(none, CameraSettings{});
}

TEST_F(SettingsStoreTest, SaveKeepsOtherSectionsKeysAndComments) {
    writeAll(file(), "; written by hand\n[Other]\nA=1\n\n[IPCAM_1]\nhost_addr=old\nCustom=keep me\n; note\n"
                     "[Tail]\nB=2\n");
    CameraSettings s;
    s.hostAddress = "127.0.0.5";
    SettingsStore(file()).save(s);
    const std::string text = readAll(file());
    const IniFile ini = IniFile::fromText(text);
    EXPECT_EQ(ini.value("Other", "A"), "1");
    EXPECT_EQ(ini.value("Tail", "B"), "2");
    EXPECT_EQ(ini.value("IPCAM_1", "Custom"), "keep me");
    EXPECT_EQ(ini.value("IPCAM_1", "Host_Addr"), "127.0.0.5");
    EXPECT_EQ(ini.value("IPCAM_1", "SMTP_Auth_Enabled"), "0");
    EXPECT_NE(text.find("; written by hand\n"), std::string::npos);
    EXPECT_NE(text.find("; note\n"), std::string::npos);
    EXPECT_EQ(text.find("old"), std::string::npos);  // replaced, not duplicated
    EXPECT_LT(text.find("SMTP_Auth_Enabled"), text.find("[Tail]"));
    // Nothing left behind by the replace-by-rename.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path().toStdString()),
                            std::filesystem::directory_iterator{}),
              1);
}

TEST_F(SettingsStoreTest, LineBreaksInTextsCannotAddKeysAndFileAndMemoryAgree) {
    CameraSettings s;
    s.hostAddress = "127.0.0.1";
    SettingsStore store(file());
    store.save(s);
    const std::string before = readAll(file());
    // A text with a line break is refused whole: the file stays as it was.
    for (const char* bad : {"Cam\r\n[IPCAM_1]\nHost_Addr=10.0.0.1", "a\rb", "a\nb"}) {
        s.descriptor = bad;
        try {
            store.save(s);
            ADD_FAILURE() << "saved " << bad;
        } catch (const SettingsWriteError& e) {
            EXPECT_NE(std::string(e.what()).find("Descriptor holds a line break"), std::string::npos) << e.what();
        }
        EXPECT_EQ(readAll(file()), before);
    }
    // A lone CR edited into the file by hand ends its line like LF: no value
    // read back holds one, and saving what was read writes the same values.
    writeAll(file(), "[IPCAM_1]\r\nSMTP_Receiver=a@b.c\rRCPT to:<evil@x>\r\nDescriptor=Cam\rSMTP_Copy=c@d.e\n");
    CameraSettings back;
    store.load(back);
    EXPECT_EQ(back.smtpReceiver, "a@b.c");
    EXPECT_EQ(back.descriptor, "Cam");
    EXPECT_EQ(back.smtpCopy, "c@d.e");
    store.save(back);
    CameraSettings again;
    store.load(again);
    EXPECT_EQ(again.smtpReceiver, back.smtpReceiver);
    EXPECT_EQ(again.descriptor, back.descriptor);
    EXPECT_EQ(again.smtpCopy, back.smtpCopy);
    EXPECT_EQ(readAll(file()).find('\r'), std::string::npos);
}

TEST_F(SettingsStoreTest, ExistingEmptyFileIsFilledAndTightenedToOwnerOnly) {
    writeAll(file(), "");
    ASSERT_EQ(::chmod(file().c_str(), 0664), 0);
    SettingsStore(file()).save(CameraSettings{});
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(linesOf(readAll(file())).size(), 199u);
}

TEST_F(SettingsStoreTest, UnwritableLocationThrows) {
    CameraSettings s;
    EXPECT_THROW(SettingsStore(file("missing-dir/x.INI")).save(s), SettingsWriteError);
    writeAll(file("plain"), "x");
    EXPECT_THROW(SettingsStore(file("plain/x.INI")).save(s), SettingsWriteError);
    std::filesystem::create_directory(file("adir"));
    EXPECT_THROW(SettingsStore(file("adir")).save(s), SettingsWriteError);
    try {
        SettingsStore(file("missing-dir/x.INI")).save(s);
    } catch (const SettingsWriteError& e) {
        EXPECT_NE(std::string(e.what()).find("missing-dir"), std::string::npos) << e.what();
    }
}

// A writable settings file in a folder that takes no new files is written in
// place. Root may create files in any folder, so as root the save runs in a
// child process that has become the unprivileged user "nobody".
TEST_F(SettingsStoreTest, WritableFileInAFolderTakingNoNewFilesIsWrittenInPlace) {
    const std::string folder = file("locked");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string ini = folder + "/ipcam.INI";
    writeAll(ini, "; kept\n[IPCAM_1]\nHost_Addr=127.0.0.9" + std::string(20000, '9') + "\n");
    ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
    CameraSettings s;
    s.hostAddress = "127.0.0.1";
    // 0: saved; 1: the save failed; 2: a new file was made; 3: the folder was writable;
    // 5: the file in the sticky folder was not saved.
    auto saveAsUser = [&]() -> int {
        if (::access(folder.c_str(), W_OK) == 0)
            return 3;
        try {
            SettingsStore(ini).save(s);
        } catch (const SettingsWriteError&) {
            return 1;
        }
        try {
            SettingsStore(folder + "/new.INI").save(s);
            return 2;
        } catch (const SettingsWriteError&) {
            return 0;
        }
    };
    int outcome = -1;
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        ASSERT_EQ(::chmod(dir.path().toStdString().c_str(), 0755), 0);
        ASSERT_EQ(::chown(ini.c_str(), kNobody, kNobody), 0);
        // Also: a folder open to all with the sticky bit takes new files, but
        // root's file in it, writable by all, may not be replaced by others.
        const std::string sticky = file("shared");
        ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        writeAll(sticky + "/ipcam.INI", "[IPCAM_1]\n");
        ASSERT_EQ(::chmod((sticky + "/ipcam.INI").c_str(), 0666), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(4);
            const int locked = saveAsUser();
            try {
                SettingsStore(sticky + "/ipcam.INI").save(s);
            } catch (const SettingsWriteError&) {
                ::_exit(5);
            }
            ::_exit(locked);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
        CameraSettings shared;
        SettingsStore(sticky + "/ipcam.INI").load(shared);
        EXPECT_EQ(shared.hostAddress, "127.0.0.1");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sticky), std::filesystem::directory_iterator()),
                  1);
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        outcome = saveAsUser();
        ::chmod(folder.c_str(), 0755);
    }
    EXPECT_EQ(outcome, 0);
    CameraSettings back;
    SettingsStore(ini).load(back);
    EXPECT_EQ(back.hostAddress, "127.0.0.1");
    const auto lines = linesOf(readAll(ini));
    ASSERT_EQ(lines.size(), 200u);  // the comment, the section and 198 keys; the old tail is gone
    EXPECT_EQ(lines[0], "; kept");
    EXPECT_EQ(lines.back(), "Web_TLS_Key=");
    EXPECT_EQ(modeOf(ini), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// The service's settings edited by root with the window: the replaced file
// stays the service user's, owner-only, and a new file in the service's
// folder becomes the service user's, so the service still reads them.
TEST_F(SettingsStoreTest, RootSaveLeavesTheServiceUsersFilesTheirs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give files to another user";
    constexpr uid_t kService = 65534;
    ASSERT_EQ(::chmod(dir.path().toStdString().c_str(), 0755), 0);
    const std::string folder = file("service");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kService, kService), 0);
    const std::string replaced = folder + "/ipcam-recorder.INI";
    const std::string made = folder + "/new.INI";
    writeAll(replaced, "[IPCAM_1]\nHost_Addr=127.0.0.9\n");
    ASSERT_EQ(::chown(replaced.c_str(), kService, kService), 0);
    ASSERT_EQ(::chmod(replaced.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(replaced.c_str(), &before), 0);

    CameraSettings s;
    s.hostAddress = "127.0.0.1";
    SettingsStore(replaced).save(s);
    SettingsStore(made).save(s);
    for (const std::string& path : {replaced, made}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kService) << path;
        EXPECT_EQ(info.st_gid, kService) << path;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
        if (path == replaced) {
            EXPECT_NE(info.st_ino, before.st_ino) << "replaced by rename, not written in place";
        }
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(kService) != 0 || ::setuid(kService) != 0)
            ::_exit(4);
        CameraSettings first, second;
        SettingsStore(replaced).load(first);
        SettingsStore(made).load(second);
        ::_exit(first.hostAddress == "127.0.0.1" && second.hostAddress == "127.0.0.1" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the service user cannot read what root saved";
}

TEST(SettingsPath, ExtensionReplacedByIni) {
    EXPECT_EQ(SettingsStore::pathForProgram("/opt/ipcam/IPCAM.exe"), "/opt/ipcam/IPCAM.INI");
    EXPECT_EQ(SettingsStore::pathForProgram("/opt/ipcam/ipcam-recorder"), "/opt/ipcam/ipcam-recorder.INI");
    EXPECT_EQ(SettingsStore::pathForProgram("/opt/v1.5/recorder"), "/opt/v1.5/recorder.INI");
    EXPECT_EQ(SettingsStore::pathForProgram("/opt/a.b.c"), "/opt/a.b.INI");
}

TEST(DecimalLong, SkipsBlanksStopsAtNonDigitAndWraps) {
    EXPECT_EQ(decimalLong("  +12x"), 12);
    EXPECT_EQ(decimalLong("-7"), -7);
    EXPECT_EQ(decimalLong(""), 0);
    EXPECT_EQ(decimalLong("x12"), 0);
    EXPECT_EQ(decimalLong("4294967297"), 1);
    EXPECT_EQ(decimalLong("2147483648"), INT32_MIN);
}

TEST(IniInteger, PrefixesRangeAndGarbage) {
    EXPECT_EQ(parseIniInteger("0x2"), 2);
    EXPECT_EQ(parseIniInteger("$10"), 16);
    EXPECT_EQ(parseIniInteger("0xFFFFFFFF"), -1);
    EXPECT_EQ(parseIniInteger("-2147483648"), INT32_MIN);
    EXPECT_EQ(parseIniInteger("0x"), std::nullopt);
    EXPECT_EQ(parseIniInteger("2147483648"), std::nullopt);
    EXPECT_EQ(parseIniInteger("0x100000000"), std::nullopt);
    EXPECT_EQ(parseIniInteger(""), std::nullopt);
    EXPECT_EQ(parseIniInteger("1 2"), std::nullopt);
}

// Each refused value: the field it is in, why, and the text shown. The first
// problem in the dialogs' order wins, and a refused record is left untouched.
TEST(SettingsValidation, RefusedValuesNameFieldCodeAndText) {
    const SetupTexts good{"http://127.0.0.1:8080/stream", "2", "7", "2", "rtsp://127.0.0.1:8554/small"};
    const std::string preroll = "Pre-record seconds must be a whole number from 0 to 10. Please correct it; "
                                "nothing was saved.";
    const std::string days = "Days to keep recordings must be a whole number from 0 to 3650 (0 = only when the "
                             "disk runs short). Please correct it; nothing was saved.";
    const std::string rate = "Snapshot pictures a second must be a whole number from 1 to 30. Please correct it; "
                             "nothing was saved.";
    const auto url = [](const char* reason) {
        return std::string("The camera URL is not usable: ") + reason + ". Please correct it; nothing was saved.";
    };
    const auto with = [&](std::string SetupTexts::*field, const char* text) {
        SetupTexts t = good;
        t.*field = text;
        return t;
    };
    using F = SettingsField;
    using C = SettingsCode;
    const struct {
        SetupTexts texts;
        SettingsProblem problem;
    } cases[] = {
        {with(&SetupTexts::cameraUrl, "https://admin:hunter2@127.0.0.1/"),
         {F::CameraUrl, C::BadAddress, url("only http:// and rtsp:// camera addresses are supported")}},
        {with(&SetupTexts::cameraUrl, " http:///stream "),
         {F::CameraUrl, C::BadAddress, url("the camera address names no host")}},
        {with(&SetupTexts::cameraUrl, "http://127.0.0.1:0/"),
         {F::CameraUrl, C::BadAddress, url("the camera's port is a number from 1 to 65535")}},
        {with(&SetupTexts::cameraUrl, "http://admin:12/ab@127.0.0.1:0/"),
         {F::CameraUrl, C::BadAddress,
          url("the user name or password holds a \"/\", which must be written %2F (an \"@\" in the path or "
              "query: %40)")}},
        {with(&SetupTexts::previewUrl, " http://127.0.0.1:0/"),
         {F::PreviewUrl, C::BadAddress,
          "The preview URL is not usable: the camera's port is a number from 1 to 65535. Please correct it; "
          "nothing was saved."}},
        {with(&SetupTexts::motionPrerollSeconds, "11"), {F::MotionPrerollSeconds, C::OutOfRange, preroll}},
        {with(&SetupTexts::motionPrerollSeconds, "-1"), {F::MotionPrerollSeconds, C::NotANumber, preroll}},
        {with(&SetupTexts::motionPrerollSeconds, "2.5"), {F::MotionPrerollSeconds, C::NotANumber, preroll}},
        {with(&SetupTexts::motionPrerollSeconds, " "), {F::MotionPrerollSeconds, C::Empty, preroll}},
        {with(&SetupTexts::keepDays, "3651"), {F::KeepDays, C::OutOfRange, days}},
        {with(&SetupTexts::keepDays, "99999999999"), {F::KeepDays, C::OutOfRange, days}},
        {with(&SetupTexts::keepDays, ""), {F::KeepDays, C::Empty, days}},
        {with(&SetupTexts::snapshotRate, "0"), {F::CameraSnapshotRate, C::OutOfRange, rate}},
        {with(&SetupTexts::snapshotRate, "31"), {F::CameraSnapshotRate, C::OutOfRange, rate}},
        {with(&SetupTexts::snapshotRate, "x"), {F::CameraSnapshotRate, C::NotANumber, rate}},
        // Two refused values: the camera URL is checked first.
        {SetupTexts{"ftp://cam/", "x", "x", "x", "ftp://cam/"},
         {F::CameraUrl, C::BadAddress, url("only http:// and rtsp:// camera addresses are supported")}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.problem.text);
        CameraSettings r;
        r.keepDays = 5;
        EXPECT_EQ(takeSetupTexts(k.texts, r), k.problem);
        EXPECT_EQ(r, [] {
            CameraSettings untouched;
            untouched.keepDays = 5;
            return untouched;
        }());
    }

    const char* const captions[] = {"SMTP Server", "Sender(From)", "Receiver(To)",
                                    "Copy(Cc)",    "Email Account", "Email Password"};
    std::string MailTexts::*const mailFields[] = {&MailTexts::smtpServer,   &MailTexts::smtpSender,
                                                 &MailTexts::smtpReceiver, &MailTexts::smtpCopy,
                                                 &MailTexts::smtpEmailAccount, &MailTexts::smtpEmailPassword};
    for (int i = 0; i < 6; ++i) {
        MailTexts t{"127.0.0.1", "a@b.c", "me@example.org", "", "me", "pw"};
        t.*mailFields[i] = i % 2 ? std::string("a@b.c\0x", 7) : "a@b.c\r\nRCPT to:<evil@x>";
        CameraSettings r;
        EXPECT_EQ(takeMailTexts(t, r),
                  (SettingsProblem{static_cast<F>(static_cast<int>(F::SmtpServer) + i), C::ControlCharacter,
                                   std::string("The field \"") + captions[i] +
                                       "\" holds a control character (such as a line break). Please correct it; "
                                       "nothing was saved."}));
        EXPECT_EQ(r, CameraSettings{});
    }
    EXPECT_STREQ(settingsKey(F::SmtpEmailPassword), "SMTP_EmailPassword");

    // A whole record: the setup fields first, then the mail fields.
    CameraSettings r;
    r.smtpSender = "a\nb";
    r.motionPrerollSeconds = 11;  // only a record made by a program holds this; the file is clamped on load
    EXPECT_EQ(validateSettings(r)->field, F::MotionPrerollSeconds);
    r.motionPrerollSeconds = 10;
    EXPECT_EQ(validateSettings(r)->field, F::SmtpSender);
    r.previewUrl = "http://cam:99999/";
    EXPECT_EQ(validateSettings(r)->field, F::PreviewUrl);
}

// Good values pass and are taken normalised: blanks around them gone, a
// pasted password in the camera URL %-escaped; an empty URL is allowed.
TEST(SettingsValidation, GoodValuesAreTakenNormalised) {
    CameraSettings r;
    EXPECT_EQ(takeSetupTexts({" http://admin:1234/abcd@127.0.0.1:8081/stream ", " 10 ", "3650", " 30 ",
                              " rtsp://u:p/q@127.0.0.1/small "}, r),
              std::nullopt);
    EXPECT_EQ(r.cameraUrl, "http://admin:1234%2Fabcd@127.0.0.1:8081/stream");
    EXPECT_EQ(r.previewUrl, "rtsp://u:p%2Fq@127.0.0.1/small");
    EXPECT_EQ(r.motionPrerollSeconds, 10);
    EXPECT_EQ(r.keepDays, 3650);
    EXPECT_EQ(r.snapshotRate, 30);
    EXPECT_EQ(takeSetupTexts({"", "0", "0"}, r), std::nullopt);
    EXPECT_EQ(r.cameraUrl, "");
    EXPECT_EQ(r.previewUrl, "");
    EXPECT_EQ(takeMailTexts({"[::1]:465", "a@b.c", "me@example.org", "", "me", "se cret"}, r), std::nullopt);
    EXPECT_EQ(r.smtpServer, "[::1]:465");
    EXPECT_EQ(r.smtpEmailPassword, "se cret");
    EXPECT_EQ(validateSettings(r), std::nullopt);
    EXPECT_EQ(validateSettings(CameraSettings{}), std::nullopt);
}

}  // namespace
}  // namespace ipcam

// The setup dialog and the alarm e-mail setup dialog, driven through their
// handlers on the offscreen platform with a temporary settings file.
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSlider>
#include <QTabBar>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontends/window/Unit3.h"
#include "frontends/window/Unit5.h"
#include "mail/mail_message.h"
#include "settings/settings_store.h"

namespace ipcam {
namespace {

// What a look at the dialog would find wrong: a visible control outside its
// parent or under a group box's title, overlapping a visible sibling (other
// than the pairs in `touching`), or too small for its text.
QStringList layoutFaults(const QWidget* parent, const QSet<QString>& touching) {
    QStringList faults;
    // A group box's room is below its caption and inside its frame.
    const QRect inside = qobject_cast<const QGroupBox*>(parent) ? parent->contentsRect() : parent->rect();
    QList<const QWidget*> shown;
    for (const QWidget* w : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->isVisibleTo(parent) && !w->isWindow())
            shown << w;
    for (const QWidget* w : shown) {
        const QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) +
                                                             QStringLiteral(" '") + w->property("text").toString() +
                                                             QStringLiteral("'")
                                                       : w->objectName();
        if (!inside.contains(w->geometry()))
            faults << QStringLiteral("%1 %2 outside its parent's room %3")
                          .arg(name, QVariant(w->geometry()).toString(), QVariant(inside).toString());
        QSize need(0, 0);
        if (qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w) || qobject_cast<const QLabel*>(w))
            need = w->sizeHint();
        else if (const auto* b = qobject_cast<const QPushButton*>(w))
            need = QSize(b->fontMetrics().horizontalAdvance(b->text()) + 12, b->fontMetrics().height() + 6);
        else if (qobject_cast<const QLineEdit*>(w))
            need = QSize(0, w->minimumSizeHint().height());
        else if (const auto* t = qobject_cast<const QTabBar*>(w)) {
            for (int i = 0; i < t->count(); ++i)
                need.rwidth() += t->tabRect(i).width();
            need.setHeight(t->sizeHint().height());
        }
        if (need.width() > w->width() || need.height() > w->height())
            faults << QStringLiteral("%1 %2x%3 too small for %4x%5")
                          .arg(name)
                          .arg(w->width())
                          .arg(w->height())
                          .arg(need.width())
                          .arg(need.height());
        for (const QWidget* other : shown.mid(shown.indexOf(w) + 1))
            if (w->geometry().intersects(other->geometry()) &&
                !touching.contains(w->objectName() + QStringLiteral("+") + other->objectName()) &&
                !touching.contains(other->objectName() + QStringLiteral("+") + w->objectName()))
                faults << QStringLiteral("%1 overlaps %2").arg(name, other->objectName());
        faults << layoutFaults(w, touching);
    }
    return faults;
}

class FakeClock : public Clock {
public:
    LocalDateTime t = makeDateTime(2024, 1, 3, 10, 0, 0);  // a Wednesday
    LocalDateTime now() const override { return t; }
};

class SetupDialogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    SettingsStore store{(dir.path() + QStringLiteral("/ipcam.INI")).toStdString()};
    CameraSettings record;  // the copy the dialogs edit
    FakeClock clock;
    // Plays the engine: what was last put in force, and how often.
    std::optional<CameraSettings> inForce;
    int saves = 0;
    int arms = 0;
    int resets = 0;
    bool failSave = false;
    std::vector<std::string> warnings;
    std::string chooserStart = "unset";
    std::string chooserAnswer;
    int prerollKept = 0;
    std::unique_ptr<TForm3> setup;
    std::unique_ptr<TForm2> email;

    SetupContext context() {
        return SetupContext{record,
                            clock,
                            [this]() -> std::optional<CameraSettings> {
                                if (!store.exists())
                                    return std::nullopt;
                                CameraSettings s;
                                store.load(s, 0);
                                return s;
                            },
                            [this](const CameraSettings& r) -> std::optional<SettingsProblem> {
                                if (failSave)
                                    return SettingsProblem{SettingsField::File, SettingsCode::NotWritten,
                                                           "The settings could not be saved: disk full"};
                                ++saves;
                                store.save(r, 0);
                                inForce = r;
                                return std::nullopt;
                            },
                            [this] { ++arms; },
                            [this] { return dir.path().toStdString(); },
                            [this] { ++resets; },
                            [this](const std::string& start) {
                                chooserStart = start;
                                return chooserAnswer;
                            },
                            [this](const std::string& text) { warnings.push_back(text); },
                            [this] { return prerollKept; }};
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        setup = std::make_unique<TForm3>(context());
        email = std::make_unique<TForm2>(context());
        setup->setEmailDialog(email.get());
    }

    // Writes a settings file holding the first-run values changed by `edit`.
    template <typename Edit>
    void writeFile(Edit edit) {
        CameraSettings s;
        applyFirstRunDefaults(s, dir.path().toStdString());
        edit(s);
        store.save(s, 0);
    }
    void writeFile() {
        writeFile([](CameraSettings&) {});
    }

    CameraSettings fileRecord() const {
        CameraSettings s;
        store.load(s, 0);
        return s;
    }

    void tick(int hour, bool on = true) { setup->hourBox(hour)->setChecked(on); }
    void selectDay(int day) { setup->dayTabs()->setCurrentIndex(day); }
};

TEST_F(SetupDialogTest, OpensOnTodaysDayTabShowingThatRow) {
    writeFile([](CameraSettings& s) {
        s.schedule.at(3, 5) = 1;  // Wednesday 05
        s.schedule.at(1, 6) = 1;  // Monday 06
    });
    setup->formActivate();

    EXPECT_EQ(setup->windowTitle(), QStringLiteral("IP CAM Setup"));
    EXPECT_EQ(setup->dayTabs()->currentIndex(), 3);
    EXPECT_EQ(setup->dayTabs()->tabText(3), QStringLiteral("Wednesday"));
    EXPECT_EQ(setup->shownDay(), 3);
    EXPECT_TRUE(setup->hourBox(5)->isChecked());
    EXPECT_FALSE(setup->hourBox(6)->isChecked());

    // The next opening, on a Saturday, starts on Saturday whatever was shown.
    selectDay(1);
    clock.t = makeDateTime(2024, 1, 6);
    setup->formActivate();
    EXPECT_EQ(setup->dayTabs()->currentIndex(), 6);
    EXPECT_EQ(setup->shownDay(), 6);
}

TEST_F(SetupDialogTest, EveryDayCopiesTheShownRowToAllDaysOnSave) {
    writeFile();
    setup->formActivate();
    selectDay(1);
    tick(8);
    tick(9);
    selectDay(2);
    tick(14);
    setup->copyAllClick();
    // The boxes stay as they are.
    EXPECT_TRUE(setup->hourBox(14)->isChecked());
    setup->saveClick();

    EXPECT_EQ(setup->result(), QDialog::Accepted);
    EXPECT_EQ(saves, 1);
    const CameraSettings saved = fileRecord();
    for (int day = 0; day < kDaysPerWeek; ++day)
        for (int hour = 0; hour < kHoursPerDay; ++hour)
            EXPECT_EQ(saved.schedule.at(day, hour), hour == 14 ? 1 : 0) << day << " " << hour;
}

TEST_F(SetupDialogTest, TicksSurviveSwitchingDaysAndSelectOrClearOnlyTouchTheShownDay) {
    writeFile();
    setup->formActivate();
    selectDay(1);
    tick(8);
    selectDay(2);
    EXPECT_FALSE(setup->hourBox(8)->isChecked());
    setup->selectAllClick();
    selectDay(1);
    EXPECT_TRUE(setup->hourBox(8)->isChecked());
    EXPECT_FALSE(setup->hourBox(9)->isChecked());
    EXPECT_EQ(setup->shownDay(), 1);
    selectDay(2);
    EXPECT_TRUE(setup->hourBox(23)->isChecked());
    setup->clearAllClick();
    EXPECT_FALSE(setup->hourBox(0)->isChecked());
    EXPECT_EQ(setup->editSchedule().at(2, 0), 0);
    EXPECT_EQ(setup->editSchedule().at(1, 8), 1);

    // Nothing reaches the record or the file before Save.
    EXPECT_EQ(record.schedule, WeekSchedule{});
    setup->saveClick();
    const CameraSettings saved = fileRecord();
    EXPECT_EQ(saved.schedule.at(1, 8), 1);
    EXPECT_EQ(saved.schedule.at(2, 8), 0);
}

TEST_F(SetupDialogTest, MotionSwitchGreysSliderAndAlarmSwitchButAlarmTickIsSaved) {
    writeFile([](CameraSettings& s) {
        s.motionDetectionEnabled = 1;
        s.motionSensitivity = 4;
        s.alarmEmailEnabled = 1;
    });
    setup->formActivate();
    EXPECT_TRUE(setup->motionSwitch()->isChecked());
    EXPECT_TRUE(setup->alarmSwitch()->isEnabled());
    EXPECT_EQ(setup->sensitivitySlider()->value(), 4);
    EXPECT_EQ(setup->sensitivityLabel()->text(), QStringLiteral("4"));
    setup->sensitivitySlider()->setValue(7);
    EXPECT_EQ(setup->sensitivityLabel()->text(), QStringLiteral("7"));

    setup->motionSwitch()->setChecked(false);
    EXPECT_FALSE(setup->alarmSwitch()->isEnabled());
    EXPECT_FALSE(setup->sensitivitySlider()->isEnabled());
    EXPECT_TRUE(setup->alarmSwitch()->isChecked());
    // With motion detection off the label no longer follows the slider.
    setup->sensitivitySlider()->setValue(9);
    EXPECT_EQ(setup->sensitivityLabel()->text(), QStringLiteral("7"));

    setup->saveClick();
    const CameraSettings saved = fileRecord();
    EXPECT_EQ(saved.motionDetectionEnabled, 0);
    EXPECT_EQ(saved.alarmEmailEnabled, 1);
    EXPECT_EQ(saved.motionSensitivity, 9);
}

TEST_F(SetupDialogTest, PortFollowsTheDecimalLongRuleModulo65536) {
    writeFile();
    setup->formActivate();
    setup->portEdit()->setText(QStringLiteral("70000"));
    EXPECT_EQ(record.hostPort, 4464);
    setup->portEdit()->setText(QStringLiteral("  8080x"));
    EXPECT_EQ(record.hostPort, 8080);
    setup->portEdit()->setText(QStringLiteral("abc"));
    EXPECT_EQ(record.hostPort, 0);
    setup->saveClick();
    EXPECT_EQ(fileRecord().hostPort, 0);
}

TEST_F(SetupDialogTest, LiveEditsReachTheCopyButNothingIsInForceAndExitLeavesTheFileAlone) {
    writeFile([](CameraSettings& s) { s.cameraPassword = "oldpw"; });
    setup->formActivate();
    EXPECT_EQ(setup->passwordEdit()->echoMode(), QLineEdit::Password);
    setup->passwordEdit()->setText(QStringLiteral("newpassword123"));
    EXPECT_EQ(setup->passwordEdit()->text(), QStringLiteral("newpasswor"));  // at most 10 characters
    EXPECT_EQ(record.cameraPassword, "newpasswor");
    setup->addressEdit()->setText(QStringLiteral("127.0.0.7"));
    EXPECT_EQ(record.hostAddress, "127.0.0.7");
    EXPECT_FALSE(inForce);  // only Save puts the copy in force

    setup->exitClick();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(setup->result(), QDialog::Rejected);
    EXPECT_EQ(fileRecord().cameraPassword, "oldpw");
    EXPECT_FALSE(inForce);
}

TEST_F(SetupDialogTest, TitleBarCloseDoesNotResetTheMotionPhase) {
    writeFile();
    setup->show();
    setup->close();
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(saves, 0);
}

TEST_F(SetupDialogTest, ALongerStoredPasswordIsNotCutOnSave) {
    writeFile([](CameraSettings& s) { s.cameraPassword = "twelve-chars"; });
    setup->formActivate();
    setup->saveClick();
    EXPECT_EQ(fileRecord().cameraPassword, "twelve-chars");
}

TEST_F(SetupDialogTest, ScheduleByteOtherThanOneShowsUntickedAndSavesAsZero) {
    writeFile([](CameraSettings& s) {
        s.schedule.at(3, 10) = 2;  // Wednesday 10, shown today
        s.schedule.at(5, 1) = 2;   // Friday 01, never looked at
        s.schedule.at(3, 11) = 1;
    });
    setup->formActivate();
    EXPECT_FALSE(setup->hourBox(10)->isChecked());
    EXPECT_TRUE(setup->hourBox(11)->isChecked());
    setup->saveClick();
    const CameraSettings saved = fileRecord();
    EXPECT_EQ(saved.schedule.at(3, 10), 0);
    EXPECT_EQ(saved.schedule.at(5, 1), 0);
    EXPECT_EQ(saved.schedule.at(3, 11), 1);
}

TEST_F(SetupDialogTest, ControlsShowTheStoredRecordAndSaveWritesThemBack) {
    writeFile([this](CameraSettings& s) {
        s.cameraUrl = "http://127.0.0.5:8082/old";
        s.hostAddress = "127.0.0.5";
        s.hostPort = 8081;
        s.descriptor = "Front door";
        s.resolution = 2;
        s.frequency = 0;
        s.quality = 2;
        s.brightness = 0;
        s.orientation = 1;
        s.smtpServer = "127.0.0.1";
        s.aviDirectory = dir.path().toStdString();
    });
    setup->formActivate();
    EXPECT_EQ(setup->addressEdit()->text(), QStringLiteral("127.0.0.5"));
    EXPECT_EQ(setup->portEdit()->text(), QStringLiteral("8081"));
    EXPECT_EQ(setup->cameraUrlEdit()->text(), QStringLiteral("http://127.0.0.5:8082/old"));
    EXPECT_EQ(setup->previewUrlEdit()->text(), QString());
    EXPECT_EQ(setup->resolutionGroup()->checkedId(), 2);
    EXPECT_EQ(setup->resolutionGroup()->checkedButton()->text(), QStringLiteral("160 X 120  (QQVGA)"));
    EXPECT_EQ(setup->frequencyGroup()->checkedId(), 0);
    EXPECT_EQ(setup->qualityGroup()->checkedId(), 2);
    EXPECT_EQ(setup->brightnessGroup()->checkedId(), 0);
    EXPECT_EQ(setup->orientationGroup()->checkedId(), 1);
    EXPECT_FALSE(setup->sensitivitySlider()->isEnabled());

    setup->resolutionGroup()->button(0)->setChecked(true);
    // The camera URL, password and all, is shown as typed and saved trimmed.
    const std::string url = "http://admin:se%20cret@127.0.0.1:8081/video.cgi?fps=5";
    setup->cameraUrlEdit()->setText(QStringLiteral("  ") + QString::fromStdString(url) + QStringLiteral(" "));
    EXPECT_EQ(setup->cameraUrlEdit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(record.cameraUrl, "http://127.0.0.5:8082/old");  // only Save takes it
    setup->previewUrlEdit()->setText(QStringLiteral(" rtsp://127.0.0.1:8554/small "));
    setup->saveClick();
    EXPECT_TRUE(warnings.empty());
    const CameraSettings saved = fileRecord();
    EXPECT_EQ(saved.cameraUrl, url);
    ASSERT_TRUE(inForce);
    EXPECT_EQ(inForce->cameraUrl, url);
    EXPECT_EQ(saved.previewUrl, "rtsp://127.0.0.1:8554/small");
    EXPECT_EQ(saved.resolution, 0);
    EXPECT_EQ(saved.orientation, 1);
    EXPECT_EQ(saved.descriptor, "Front door");  // not in the dialog, kept
    EXPECT_EQ(saved.smtpServer, "127.0.0.1");
    struct stat st {};
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds a password

    record = CameraSettings{};
    setup->formActivate();
    EXPECT_EQ(setup->cameraUrlEdit()->text().toStdString(), url);
    // An empty field is the camera's own protocol, its address, port and password as they are.
    setup->cameraUrlEdit()->clear();
    setup->saveClick();
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(fileRecord().cameraUrl, "");
    EXPECT_EQ(fileRecord().hostAddress, "127.0.0.5");
    EXPECT_EQ(fileRecord().hostPort, 8081);
    EXPECT_EQ(fileRecord().cameraPassword, "pxwqe");
}

// A password pasted as it is, "/" and all, is saved %-escaped (and shown
// so), not read as a host "admin" with port 1234.
TEST_F(SetupDialogTest, APastedPasswordIsSavedEscaped) {
    writeFile();
    setup->formActivate();
    setup->cameraUrlEdit()->setText(QStringLiteral("http://admin:1234/abcd@127.0.0.1:8081/stream"));
    setup->saveClick();
    EXPECT_TRUE(warnings.empty());
    const std::string escaped = "http://admin:1234%2Fabcd@127.0.0.1:8081/stream";
    EXPECT_EQ(fileRecord().cameraUrl, escaped);
    EXPECT_EQ(setup->cameraUrlEdit()->text().toStdString(), escaped);
}

TEST_F(SetupDialogTest, PrerollAndKeepDaysAreShownSavedAndShownAgain) {
    writeFile([](CameraSettings& s) {
        s.motionPrerollSeconds = 3;
        s.keepDays = 30;
    });
    setup->formActivate();
    EXPECT_EQ(setup->prerollEdit()->text(), QStringLiteral("3"));
    EXPECT_EQ(setup->prerollNote()->text(), QStringLiteral("seconds (0 to 10)"));
    EXPECT_EQ(setup->keepDaysEdit()->text(), QStringLiteral("30"));
    // The top of each range is allowed, as are blanks around the number.
    setup->prerollEdit()->setText(QStringLiteral("10"));
    setup->keepDaysEdit()->setText(QStringLiteral(" 3650 "));
    setup->saveClick();
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(setup->result(), QDialog::Accepted);
    const CameraSettings saved = fileRecord();
    EXPECT_EQ(saved.motionPrerollSeconds, 10);
    EXPECT_EQ(saved.keepDays, 3650);
    ASSERT_TRUE(inForce);
    EXPECT_EQ(inForce->keepDays, 3650);  // in force too

    record = CameraSettings{};
    prerollKept = 4;  // the camera's pictures are too large for 10 s in the pre-roll's bound
    setup->formActivate();
    EXPECT_EQ(setup->prerollEdit()->text(), QStringLiteral("10"));
    EXPECT_EQ(setup->prerollNote()->text(), QStringLiteral("seconds (4 kept)"));
    EXPECT_EQ(setup->keepDaysEdit()->text(), QStringLiteral("3650"));
    setup->prerollEdit()->setText(QStringLiteral("0"));
    setup->keepDaysEdit()->setText(QStringLiteral("0"));
    setup->saveClick();
    EXPECT_EQ(fileRecord().motionPrerollSeconds, 0);
    EXPECT_EQ(fileRecord().keepDays, 0);
}

TEST_F(SetupDialogTest, UnusableCameraUrlOrNumberOutOfRangeRefusesTheSaveAndLeavesTheFile) {
    writeFile([](CameraSettings& s) {
        s.cameraUrl = "http://127.0.0.1:8080/stream";
        s.motionPrerollSeconds = 2;
        s.keepDays = 7;
    });
    const auto fileBytes = [this] {
        QFile f(QString::fromStdString(store.path()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray before = fileBytes();
    setup->show();
    // Something else changed too, which must not be saved either.
    setup->sensitivitySlider()->setValue(8);
    tick(5);
    const std::string prerollText = "Pre-record seconds must be a whole number from 0 to 10. Please correct it; "
                                    "nothing was saved.";
    const std::string daysText = "Days to keep recordings must be a whole number from 0 to 3650 (0 = only when "
                                 "the disk runs short). Please correct it; nothing was saved.";
    const auto urlText = [](const char* reason) {
        return std::string("The camera URL is not usable: ") + reason + ". Please correct it; nothing was saved.";
    };
    const std::string rawSlash = urlText("the user name or password holds a \"/\", which must be written %2F (an "
                                         "\"@\" in the path or query: %40)");
    const std::string previewText = "The preview URL is not usable: only http:// and rtsp:// camera addresses are "
                                     "supported. Please correct it; nothing was saved.";
    struct Case {
        QLineEdit* edit;
        QString text;
        const std::string& warning;
    };
    // One refused value per box (each value's field, code and text are the
    // core's): the box is named, gets the focus, and the dialog stays open.
    for (const Case& k : {Case{setup->cameraUrlEdit(), QStringLiteral("http://admin:12/ab@127.0.0.1:0/"), rawSlash},
                          Case{setup->previewUrlEdit(), QStringLiteral("https://127.0.0.1/small"), previewText},
                          Case{setup->prerollEdit(), QStringLiteral("2.5"), prerollText},
                          Case{setup->keepDaysEdit(), QString(), daysText}}) {
        SCOPED_TRACE(k.text.toStdString());
        const QString good = k.edit->text();
        k.edit->setText(k.text);
        warnings.clear();
        setup->saveClick();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], k.warning);
        EXPECT_EQ(setup->focusWidget(), k.edit);
        EXPECT_TRUE(setup->isVisible());
        EXPECT_EQ(saves, 0);
        EXPECT_EQ(fileBytes(), before);
        EXPECT_EQ(record.motionPrerollSeconds, 2);
        EXPECT_EQ(record.keepDays, 7);
        EXPECT_EQ(record.cameraUrl, "http://127.0.0.1:8080/stream");
        k.edit->setText(good);
    }
    setup->hide();
}

TEST_F(SetupDialogTest, OutOfRangeStoredChoiceShowsNoItemAndIsKept) {
    writeFile([](CameraSettings& s) { s.resolution = 7; });
    setup->formActivate();
    EXPECT_EQ(setup->resolutionGroup()->checkedId(), -1);
    setup->saveClick();
    EXPECT_EQ(fileRecord().resolution, 7);
}

TEST_F(SetupDialogTest, WithoutSettingsFileShowsFirstRunValuesAndWritesNothing) {
    // A file once opened and then deleted leaves nothing of its own behind.
    writeFile([](CameraSettings& s) {
        s.descriptor = "Cam";
        s.motionDetectionEnabled = 1;
        s.motionSensitivity = 5;
        s.alarmEmailEnabled = 1;
        s.smtpServer = "127.0.0.8";
        s.smtpAuthEnabled = 1;
        s.motionPrerollSeconds = 4;
        s.keepDays = 30;
    });
    setup->formActivate();
    EXPECT_EQ(setup->sensitivityLabel()->text(), QStringLiteral("5"));
    ASSERT_TRUE(QFile::remove(QString::fromStdString(store.path())));
    setup->formActivate();
    CameraSettings expected;
    applyFirstRunDefaults(expected, dir.path().toStdString());
    EXPECT_EQ(record, expected);
    EXPECT_FALSE(inForce);
    EXPECT_EQ(setup->sensitivitySlider()->value(), 0);
    EXPECT_FALSE(setup->sensitivitySlider()->isEnabled());
    EXPECT_FALSE(setup->alarmSwitch()->isChecked());
    EXPECT_EQ(setup->windowTitle(), QStringLiteral("IPCAM INI file Settings"));
    EXPECT_FALSE(store.exists());
    EXPECT_EQ(record.hostPort, 80);
    EXPECT_EQ(setup->addressEdit()->text(), QStringLiteral("192.168.0.114"));
    EXPECT_EQ(setup->portEdit()->text(), QStringLiteral("80"));
    EXPECT_EQ(setup->recordPathEdit()->text(), dir.path());
    EXPECT_EQ(setup->resolutionGroup()->checkedId(), 1);
    EXPECT_EQ(setup->frequencyGroup()->checkedId(), 1);
    EXPECT_EQ(setup->orientationGroup()->checkedId(), 0);
    EXPECT_FALSE(setup->motionSwitch()->isChecked());
    EXPECT_FALSE(setup->alarmSwitch()->isEnabled());
    EXPECT_EQ(setup->sensitivityLabel()->text(), QStringLiteral("0"));
    EXPECT_EQ(setup->prerollEdit()->text(), QStringLiteral("0"));
    EXPECT_EQ(setup->keepDaysEdit()->text(), QStringLiteral("0"));
}

TEST_F(SetupDialogTest, FirstRunCopiesTheRecordIntoTheControls) {
    // What the main window does when it creates the settings file.
    applyFirstRunDefaults(record, "/tmp");
    setup->setCaption(QStringLiteral("IPCAM INI file Settings"));
    setup->loadControlsFromRecord();
    EXPECT_EQ(setup->windowTitle(), QStringLiteral("IPCAM INI file Settings"));
    EXPECT_EQ(setup->passwordEdit()->text(), QStringLiteral("pxwqe"));
    EXPECT_EQ(setup->recordPathEdit()->text(), QStringLiteral("/tmp"));
    EXPECT_EQ(setup->dayTabs()->currentIndex(), 3);
    EXPECT_FALSE(setup->sensitivitySlider()->isEnabled());
}

TEST_F(SetupDialogTest, DirectoryChooserCreatesANewFolderWithItsParents) {
    writeFile([this](CameraSettings& s) { s.aviDirectory = dir.path().toStdString(); });
    setup->formActivate();
    const std::string fresh = (dir.path() + QStringLiteral("/new/deeper/avi")).toStdString();
    chooserAnswer = fresh;
    setup->aviDirectoryClick();
    EXPECT_EQ(chooserStart, dir.path().toStdString());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(fresh)).isDir());
    EXPECT_EQ(setup->recordPathEdit()->text().toStdString(), fresh);
    EXPECT_EQ(record.aviDirectory, fresh);

    // Cancel changes nothing; a typed folder that does not exist starts the
    // chooser at its own default.
    setup->recordPathEdit()->setText(dir.path() + QStringLiteral("/missing"));
    chooserAnswer.clear();
    setup->aviDirectoryClick();
    EXPECT_EQ(chooserStart, "");
    EXPECT_EQ(setup->recordPathEdit()->text(), dir.path() + QStringLiteral("/missing"));
}

TEST_F(SetupDialogTest, FailedWriteIsShownAndTheDialogStaysOpen) {
    writeFile();
    setup->show();
    failSave = true;
    setup->saveClick();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("could not be saved"), std::string::npos);
    EXPECT_TRUE(setup->isVisible());

    email->show();
    email->saveClick();
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(email->isVisible());
    EXPECT_EQ(arms, 0);
    EXPECT_FALSE(inForce);
    email->hide();
    setup->hide();
}

TEST_F(SetupDialogTest, ActivationRunsOnEachOpeningButNotWhenAChildDialogCloses) {
    writeFile([](CameraSettings& s) { s.hostAddress = "127.0.0.2"; });
    setup->open();
    EXPECT_EQ(setup->windowTitle(), QStringLiteral("IP CAM Setup"));
    setup->addressEdit()->setText(QStringLiteral("127.0.0.3"));
    email->open();
    email->exitClick();
    EXPECT_EQ(setup->addressEdit()->text(), QStringLiteral("127.0.0.3"));
    setup->exitClick();
    setup->open();  // a new opening shows the file again
    EXPECT_EQ(setup->addressEdit()->text(), QStringLiteral("127.0.0.2"));
    setup->exitClick();
}

TEST_F(SetupDialogTest, EmailDialogShowsTheSetupCopyAndSavesOnlyItsMailFields) {
    writeFile([](CameraSettings& s) {
        s.hostAddress = "127.0.0.2";
        s.hostPort = 81;
        s.smtpServer = "127.0.0.1";
        s.smtpAuthEnabled = 1;
    });
    setup->formActivate();
    setup->addressEdit()->setText(QStringLiteral("127.0.0.3"));
    setup->portEdit()->setText(QStringLiteral("8080"));
    email->formActivate();
    // The file is not read again: what was typed in the setup dialog stays.
    EXPECT_EQ(record.hostAddress, "127.0.0.3");
    EXPECT_EQ(record.hostPort, 8080);
    EXPECT_EQ(email->serverEdit()->text(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(email->authBox()->isChecked());
    email->serverEdit()->setText(QStringLiteral("127.0.0.4"));
    email->saveClick();
    // Its Save writes the mail fields on top of the settings in force; the
    // setup dialog's typing waits for its own Save.
    EXPECT_EQ(fileRecord().smtpServer, "127.0.0.4");
    EXPECT_EQ(fileRecord().hostAddress, "127.0.0.2");
    EXPECT_EQ(fileRecord().hostPort, 81);
    EXPECT_EQ(record.smtpServer, "127.0.0.4");

    setup->saveClick();
    const CameraSettings saved = fileRecord();
    EXPECT_EQ(saved.hostAddress, "127.0.0.3");
    EXPECT_EQ(saved.hostPort, 8080);  // the port shown in its box is the one saved
    EXPECT_EQ(saved.smtpServer, "127.0.0.4");
}

TEST_F(SetupDialogTest, EmailSaveWritesAllFieldsAndRearmsAlarmEmails) {
    writeFile([](CameraSettings& s) {
        s.smtpAuthEnabled = 1;
        s.motionSensitivity = 6;
    });
    email->formActivate();
    email->serverEdit()->setText(QStringLiteral("127.0.0.1"));
    email->senderEdit()->setText(QStringLiteral("cam@example.org"));
    email->receiverEdit()->setText(QStringLiteral("me@example.org"));
    email->copyEdit()->setText(QStringLiteral("you@example.org"));
    email->accountEdit()->setText(QStringLiteral("cam"));
    email->passwordEdit()->setText(QStringLiteral("secret"));
    email->authBox()->setChecked(false);
    email->saveClick();

    EXPECT_EQ(arms, 1);
    EXPECT_EQ(email->result(), QDialog::Accepted);
    const CameraSettings saved = fileRecord();
    EXPECT_EQ(saved.smtpAuthEnabled, 0);
    EXPECT_EQ(saved.smtpServer, "127.0.0.1");
    EXPECT_EQ(saved.smtpSender, "cam@example.org");
    EXPECT_EQ(saved.smtpReceiver, "me@example.org");
    EXPECT_EQ(saved.smtpCopy, "you@example.org");
    EXPECT_EQ(saved.smtpEmailAccount, "cam");
    EXPECT_EQ(saved.smtpEmailPassword, "secret");
    EXPECT_EQ(saved.motionSensitivity, 6);  // the rest as loaded
    ASSERT_TRUE(inForce);
    EXPECT_EQ(inForce->smtpServer, "127.0.0.1");

    // Exit keeps the file as it is.
    email->formActivate();
    email->serverEdit()->setText(QStringLiteral("127.0.0.9"));
    email->exitClick();
    EXPECT_EQ(fileRecord().smtpServer, "127.0.0.1");
}

TEST_F(SetupDialogTest, EmailSaveRefusesAFieldWithAControlCharacterAndKeepsHostPort) {
    writeFile([](CameraSettings& s) { s.smtpReceiver = "me@example.org"; });
    email->show();
    email->formActivate();
    struct Case {
        QLineEdit* edit;
        const char* caption;
        QString text;
    };
    for (const Case& k : {Case{email->receiverEdit(), "Receiver(To)", QStringLiteral("a@b.c\r\nRCPT to:<evil@x>")},
                          Case{email->senderEdit(), "Sender(From)", QStringLiteral("a@b.c\rx")},
                          Case{email->copyEdit(), "Copy(Cc)", QString::fromLatin1("a@b.c\0x", 7)},
                          Case{email->passwordEdit(), "Email Password", QStringLiteral("se\tcret")}}) {
        SCOPED_TRACE(k.caption);
        const QString before = k.edit->text();
        k.edit->setText(k.text);
        warnings.clear();
        email->saveClick();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(std::string("\"") + k.caption + "\""), std::string::npos) << warnings[0];
        EXPECT_EQ(email->focusWidget(), k.edit);
        EXPECT_TRUE(email->isVisible());
        EXPECT_EQ(arms, 0);
        EXPECT_EQ(fileRecord().smtpReceiver, "me@example.org");
        EXPECT_FALSE(inForce);
        k.edit->setText(before);
    }
    // "host:port" and a bracketed IPv6 address are saved as typed.
    for (const QString& server : {QStringLiteral("smtp.example.org:587"), QStringLiteral("[::1]:465")}) {
        email->show();
        email->serverEdit()->setText(server);
        email->saveClick();
        EXPECT_EQ(fileRecord().smtpServer, server.toStdString());
    }
}

TEST_F(SetupDialogTest, EmailDialogWithoutFileClearsRecordButKeepsBoxes) {
    email->serverEdit()->setText(QStringLiteral("127.0.0.1"));
    email->authBox()->setChecked(true);
    record.smtpServer = "127.0.0.8";
    record.smtpAuthEnabled = 1;
    email->formActivate();
    EXPECT_TRUE(record.smtpServer.empty());
    EXPECT_EQ(record.smtpAuthEnabled, 0);
    EXPECT_EQ(email->serverEdit()->text(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(email->authBox()->isChecked());
    email->saveClick();
    EXPECT_EQ(fileRecord().smtpServer, "127.0.0.1");
    EXPECT_EQ(fileRecord().smtpAuthEnabled, 1);
}

TEST_F(SetupDialogTest, DialogsHaveTheirNamesTitlesAndSizes) {
    EXPECT_EQ(setup->objectName(), QStringLiteral("SettingForm"));
    EXPECT_EQ(setup->windowTitle(), QStringLiteral("Setting"));
    EXPECT_EQ(setup->size(), QSize(597, 607));
    EXPECT_EQ(email->objectName(), QStringLiteral("AlarmEmailForm"));
    EXPECT_EQ(email->windowTitle(), QStringLiteral("Alarm Email Setup"));
    EXPECT_EQ(email->size(), QSize(525, 329));
    EXPECT_EQ(setup->hourBox(13)->text(), QStringLiteral("13"));
    // Four rows of six, 80 pixels apart across and 24 down, below the caption.
    const QPoint first = setup->hourBox(0)->geometry().topLeft();
    EXPECT_EQ(first.x(), 8);
    EXPECT_GE(first.y(), 16);
    EXPECT_EQ(setup->hourBox(13)->geometry().topLeft() - first, QPoint(80, 48));
    EXPECT_EQ(setup->dayTabs()->count(), 7);
    EXPECT_EQ(setup->dayTabs()->tabText(0), QStringLiteral("Sunday"));
    EXPECT_EQ(setup->sensitivitySlider()->maximum(), 10);
}

TEST_F(SetupDialogTest, NoControlIsClippedOrCovered) {
    writeFile([](CameraSettings& s) { s.motionDetectionEnabled = 1; });
    setup->show();
    email->show();
    // The page of hour boxes hangs from the day tabs by one line.
    const QStringList setupFaults = layoutFaults(setup.get(), {QStringLiteral("WeekTimeSetting+WeekTimeSetting_Page")});
    EXPECT_TRUE(setupFaults.isEmpty()) << setupFaults.join(QLatin1Char('\n')).toStdString();
    const QStringList emailFaults = layoutFaults(email.get(), {});
    EXPECT_TRUE(emailFaults.isEmpty()) << emailFaults.join(QLatin1Char('\n')).toStdString();
    email->hide();
    setup->hide();
}

// Pictures of both dialogs for a look by eye; run with IPCAM_DIALOG_SHOTS=1.
TEST_F(SetupDialogTest, Screenshots) {
    if (qEnvironmentVariableIsEmpty("IPCAM_DIALOG_SHOTS"))
        GTEST_SKIP() << "set IPCAM_DIALOG_SHOTS=1 to write /tmp/dialog_setup.png and /tmp/dialog_email.png";
    writeFile([](CameraSettings& s) {
        s.hostAddress = "127.0.0.1";
        s.motionDetectionEnabled = 1;
        s.motionSensitivity = 5;
        s.alarmEmailEnabled = 1;
        s.schedule.at(3, 8) = 1;
        s.smtpServer = "127.0.0.1";
        s.smtpAuthEnabled = 1;
        s.smtpEmailPassword = "secret";
    });
    setup->show();
    email->show();
    EXPECT_TRUE(setup->grab().save(QStringLiteral("/tmp/dialog_setup.png")));
    EXPECT_TRUE(email->grab().save(QStringLiteral("/tmp/dialog_email.png")));
    email->hide();
    setup->hide();
}

}  // namespace
}  // namespace ipcam

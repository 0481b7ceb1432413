/*
 * Tests how the status bar controller picks its menu bar icon, sets up its popover and places that
 * popover. Each parameterised case writes chosen files into a resources folder under the test's
 * root() and points LECTORIA_RESOURCE_DIR at it. It then runs setupStatusBar and checks the
 * captured system log for the expected lines, with "$" replaced by the controller's icon folder.
 * Fixed tests cover a missing resource folder, the icon shipped in the source tree, popover
 * toggling before and after setup, and the popover placement arithmetic.
 */
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/startup_helpers.h"
#include "ui/tray/MenuBarPopover.h"
#include "ui/tray/StatusBarController.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSystemTrayIcon>

namespace {

// Log prefixes shared by several cases, so each expected line is built the same way the controller
// prints it.
const QString looking = QStringLiteral("🔍 StatusBarController: Looking for B&W icon at: ");
const QString lookingTemplate =
    QStringLiteral("🔍 StatusBarController: Looking for B&W template icon at: ");
const QString missing = QStringLiteral("❌ StatusBarController: File does NOT exist at ");
const QString existsLine = QStringLiteral("✅ StatusBarController: File exists at ");
const QString tryBundle = QStringLiteral("🔍 StatusBarController: Trying to load from bundle...");
const QString notFound = QStringLiteral(
    "⚠️ StatusBarController: Custom menu bar icon not found, falling back to SF Symbol");

// Files are named relative to the resource folder; "icons/" holds the plain
// icon files, "Lectoria_Lectoria.bundle/" the bundle. "@bad" writes a file
// that is no image.
struct IconCase {
    // Used as the gtest instance name by the INSTANTIATE lambda and as the printed value of the
    // parameter.
    const char* name;
    QStringList files;
    // Expected system-log lines, in order; "$" stands for the icon folder.
    QStringList lines;
    // Whether the case expects the "Trying to load from bundle" line at all.
    bool bundleOpened;
    // Whether the case expects the symbol fallback warning.
    bool usesSymbol;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const IconCase& c) {
    return out << c.name;
}

const QString bW = QStringLiteral("icons/LectoriaMenuBarBW.png");
const QString templateIcon = QStringLiteral("icons/StatusBarIconTemplateBW.png");
const QString bundlePrefix = QStringLiteral("Lectoria_Lectoria.bundle/");

// Together the cases expect this lookup order: the plain B&W file, then the template file, then
// the bundle, then the symbol. BundleInOrder expects TLLight@2x to be chosen although BW@2x and
// White@2x are also present. OnlyTheLastBundleIcon shows that BW@2x is still taken once it is
// alone.
const IconCase iconCases[] = {
    {"PlainFileWins",
     {bW, templateIcon, bundlePrefix + "LectoriaMenuBarTL@2x.png"},
     {looking + "$/LectoriaMenuBarBW.png", existsLine + "$/LectoriaMenuBarBW.png",
      QStringLiteral("✅ StatusBarController: Loaded B&W menu bar icon from ") +
          "$/LectoriaMenuBarBW.png",
      QStringLiteral("✅ StatusBarController: Custom menu bar icon set")},
     false,
     false},
    {"TemplateFileSecond",
     {templateIcon, bundlePrefix + "LectoriaMenuBarTL@2x.png"},
     {looking + "$/LectoriaMenuBarBW.png", missing + "$/LectoriaMenuBarBW.png",
      lookingTemplate + "$/StatusBarIconTemplateBW.png",
      QStringLiteral("✅ StatusBarController: Loaded B&W template menu bar icon from ") +
          "$/StatusBarIconTemplateBW.png"},
     false,
     false},
    {"UnreadableFileIsSkipped",
     {bW + "@bad", bundlePrefix + "LectoriaMenuBarTL.png"},
     {existsLine + "$/LectoriaMenuBarBW.png",
      QStringLiteral("❌ StatusBarController: File exists but NSImage failed to load from ") +
          "$/LectoriaMenuBarBW.png",
      missing + "$/StatusBarIconTemplateBW.png", tryBundle,
      QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarTL from bundle")},
     true,
     false},
    {"BundleInOrder",
     {bundlePrefix + "LectoriaMenuBarBW@2x.png", bundlePrefix + "LectoriaMenuBarTLLight@2x.png",
      bundlePrefix + "LectoriaMenuBarWhite@2x.png"},
     {tryBundle,
      QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarTLLight@2x (fallback) from "
                     "bundle")},
     true,
     false},
    {"OnlyTheLastBundleIcon",
     {bundlePrefix + "LectoriaMenuBarBW@2x.png"},
     {looking + "$/LectoriaMenuBarBW.png", missing + "$/LectoriaMenuBarBW.png",
      lookingTemplate + "$/StatusBarIconTemplateBW.png", missing + "$/StatusBarIconTemplateBW.png",
      tryBundle, QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarBW@2x from bundle"),
      QStringLiteral("✅ StatusBarController: Custom menu bar icon set")},
     true,
     false},
    {"NoIconAtAll",
     {bundlePrefix + "unrelated.png"},
     {tryBundle, notFound,
      QStringLiteral("⚠️ StatusBarController: Custom icon not found, using SF Symbol"),
      QStringLiteral("✅ StatusBarController: SF Symbol icon set")},
     true,
     true},
};

// Adds the IconCase parameter to the isolated fixture, whose root() holds the written files.
class IconSourceTest : public IsolatedTest, public ::testing::WithParamInterface<IconCase> {};

// A path ending in "@bad" is written, minus those four characters, as a text file. For example
// "icons/LectoriaMenuBarBW.png@bad" becomes a non-image at the B&W path, so the controller finds
// the file but cannot load it.
void writeFile(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (path.endsWith(QLatin1String("@bad"))) {
        QFile file(path.chopped(4));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an image");
        return;
    }
    // Same 36 by 36 size that ShippedIconLoads checks for the real icon.
    QImage image(36, 36, QImage::Format_ARGB32);
    image.fill(Qt::black);
    ASSERT_TRUE(image.save(path, "PNG"));
}

} // namespace

TEST_P(IconSourceTest, TriesTheSourcesInOrder) {
    const IconCase& c = GetParam();
    const QString resources = root() + QStringLiteral("/resources");
    QDir().mkpath(resources);
    for (const QString& file : c.files) {
        writeFile(resources + QLatin1Char('/') + file);
    }
    // Must be set before iconFolder() is called, because the assertion below expects the folder to
    // follow this variable.
    setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    // If this folder differed from resources/icons, every "$" path in the expected lines would be
    // wrong.
    const QString iconFolder = StatusBarController::iconFolder();
    ASSERT_EQ(QFileInfo(iconFolder).absoluteFilePath(),
              QFileInfo(resources + QStringLiteral("/icons")).absoluteFilePath());

    // Created before the controller so that the setup lines are captured.
    LogCapture log;
    StatusBarController controller;
    controller.setupStatusBar();

    QStringList expected;
    for (const QString& line : c.lines) {
        // Copies first because replace works in place and the case is const.
        expected << QString(line).replace(QLatin1Char('$'), iconFolder);
    }
    // Each case lists only the lines that matter to it. BundleInOrder, for instance, leaves out
    // the plain-file lookups, yet its lines must still follow the two startup lines in order.
    EXPECT_TRUE(appearInOrder(log.systemLines(),
                              QStringList{QStringLiteral("🚀 StatusBarController: setupStatusBar "
                                                         "called"),
                                          QStringLiteral("🔍 StatusBarController."
                                                         "loadCustomMenuBarIcon: Starting...")} +
                                  expected));
    EXPECT_EQ(log.hasSystemLine(tryBundle), c.bundleOpened);
    EXPECT_EQ(log.hasSystemLine(notFound), c.usesSymbol);
    ASSERT_NE(controller.statusItem(), nullptr);
    EXPECT_FALSE(controller.statusItem()->icon().isNull());
    // Every case, the symbol fallback included, has to end with a non-null mask icon.
    EXPECT_TRUE(controller.statusItem()->icon().isMask());
    EXPECT_EQ(controller.statusItem()->toolTip(), QStringLiteral("Lectoria"));
}

INSTANTIATE_TEST_SUITE_P(Resources, IconSourceTest, ::testing::ValuesIn(iconCases),
                         [](const auto& info) { return std::string(info.param.name); });

class StatusBarTest : public IsolatedTest {};

TEST_F(StatusBarTest, MissingResourceFolderFallsBackToTheSymbol) {
    // A folder that does not exist. The expected order is the NIL resource path line, the bundle
    // attempt, the fallback warning and then the symbol.
    setEnv("LECTORIA_RESOURCE_DIR", (root() + QStringLiteral("/nowhere")).toUtf8());
    LogCapture log;
    StatusBarController controller;
    controller.setupStatusBar();
    EXPECT_TRUE(appearInOrder(
        log.systemLines(),
        {QStringLiteral("❌ StatusBarController: Bundle.main.resourcePath is NIL"), tryBundle,
         notFound, QStringLiteral("✅ StatusBarController: SF Symbol icon set")}));
    EXPECT_FALSE(controller.statusItem()->icon().isNull());
}

TEST_F(StatusBarTest, ShippedIconLoads) {
    // Uses the real resources from the source tree rather than written files.
    setEnv("LECTORIA_RESOURCE_DIR", LECTORIA_SOURCE_DIR "/resources");
    LogCapture log;
    StatusBarController controller;
    controller.setupStatusBar();
    EXPECT_TRUE(
        log.hasSystemLine(QStringLiteral("✅ StatusBarController: Custom menu bar icon set")));
    const QImage image(LECTORIA_SOURCE_DIR "/resources/icons/LectoriaMenuBarBW.png");
    EXPECT_EQ(image.size(), QSize(36, 36));
}

TEST_F(StatusBarTest, PopoverTogglesAndShowKeepsItOpen) {
    StatusBarController controller;
    // No popover exists before setup, and toggling must not create one.
    controller.togglePopover(); // before setup: nothing to show
    EXPECT_EQ(controller.popover(), nullptr);

    controller.setupStatusBar();
    ASSERT_NE(controller.popover(), nullptr);
    EXPECT_EQ(controller.popover()->size(), QSize(300, 400));
    EXPECT_TRUE(controller.popover()->windowFlags().testFlag(Qt::Popup));

    controller.togglePopover();
    EXPECT_TRUE(controller.isPopoverShown());
    controller.togglePopover();
    EXPECT_FALSE(controller.isPopoverShown());

    // A second show keeps the popover open instead of toggling it, so one toggle afterwards closes
    // it.
    controller.showPopover();
    controller.showPopover();
    EXPECT_TRUE(controller.isPopoverShown());
    controller.togglePopover();
    EXPECT_FALSE(controller.isPopoverShown());
}

// The popover is centred on the anchor's centre and placed just under it, or at the cursor when
// the rectangle is empty. It moves above when it would pass the bottom and is clamped to the
// screen sides. For example, QRect(500,0,24,24) has centre x 511, and 511-150 gives 361 at y 24.
// At x 1250, 1261-150 would overflow, so x is clamped to 1280-300=980. A cursor at y 790 plus 400
// passes 800, so y becomes 790-400=390.
TEST(PopoverPlacementTest, UnderTheIconOrTheCursorAndOnScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize size(300, 400);
    struct Case {
        const char* name;
        QRect anchor;
        QPoint cursor;
        QPoint expected;
    };
    const Case cases[] = {
        {"centred under an icon", QRect(500, 0, 24, 24), {}, {361, 24}},
        {"kept inside the right edge", QRect(1250, 0, 24, 24), {}, {980, 24}},
        {"kept inside the left edge", QRect(2, 0, 24, 24), {}, {0, 24}},
        {"above an icon at the bottom", QRect(600, 776, 24, 24), {}, {461, 376}},
        {"at the cursor without an icon rectangle", QRect(), QPoint(640, 30), {490, 30}},
        {"above a cursor near the bottom", QRect(), QPoint(640, 790), {490, 390}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MenuBarPopover::placement(c.anchor, c.cursor, screen, size), c.expected);
    }
}

/*
 * Drives the account settings page against a local fake HTTP server that stands in for the web
 * backend. The server's address goes into environment variables before each view is built. The
 * fixture creates and shows one view per test. Tests then either change the shared AppState
 * singleton or click the link and unlink buttons, and read the view's widgets back. Link requests
 * go to the fetch path, whose canned answer each test registers before clicking. Asynchronous
 * outcomes are awaited with waitUntil on the view's message or its syncing flag.
 */
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "support/FakeHttpServer.h"
#include "support/GatewayTest.h"
#include "support/LogCapture.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/SettingsStyle.h"
#include "ui/settings/account/AccountSettingsView.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

namespace {

// Every link request the view sends is expected at this path, and tests register their canned
// reply for POST on it.
const QString fetchPath = QStringLiteral("/api/account/fetch");

class AccountSettingsTest : public GatewayTest {
protected:
    // Order matters here: the server must be listening and the environment set before the view is
    // created, because the view finds its backend through that environment.
    void SetUp() override {
        GatewayTest::SetUp();
        ASSERT_TRUE(web.isListening());
        setEnv("LECTORIA_WEB_URL", web.baseUrl().toString().toUtf8());
        setEnv("API_KEY", "web-secret-key");
        view = std::make_unique<AccountSettingsView>();
        view->resize(520, 550);
        view->show();
    }
    void TearDown() override {
        // The view is destroyed before the base teardown runs, so it is gone before the shared
        // state the base class handles.
        view.reset();
        GatewayTest::TearDown();
    }

    // Visibility is measured against the widget's own top-level window rather than the screen, so
    // a widget counts as shown when nothing between it and the window is hidden.
    static bool shown(QWidget* widget) { return widget->isVisibleTo(widget->window()); }

    FakeHttpServer web;
    std::unique_ptr<AccountSettingsView> view;
};

} // namespace

TEST_F(AccountSettingsTest, TheStatusRowFollowsTheSyncState) {
    AppState& state = AppState::shared();
    state.setUserEmail("reader@example.com");
    ASSERT_TRUE(state.isAccountLinked());
    using S = AccountSyncStatus;
    const struct {
        S status;
        const char* text;
        const char* symbol; // none: the spinner
        bool orange;
    } cases[] = {
        {S::synced(), "Synced with cloud", "cloud.fill", false},
        {S::syncing(), "Syncing...", nullptr, false},
        {S::notSynced(), "Not synced", "cloud.slash", false},
        {S::error("offline"), "Sync error: offline", "exclamationmark.triangle.fill", true},
    };
    // The email was set on shared state after the view was built, so these checks show the view
    // follows AppState changes rather than reading them once at construction.
    EXPECT_TRUE(shown(view->linkedBlock()));
    EXPECT_FALSE(shown(view->unlinkedBlock()));
    EXPECT_TRUE(shown(view->linkedBadge()));
    EXPECT_EQ(view->linkedEmail()->text(), "reader@example.com");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        state.setAccountSyncStatus(c.status);
        EXPECT_EQ(view->statusText()->text(), c.text);
        // Only the syncing case has no symbol, so comparing with the null check asserts both that
        // the spinner appears there and that it is hidden in every other case.
        EXPECT_EQ(shown(view->statusSpinner()), c.symbol == nullptr);
        if (c.symbol) {
            EXPECT_EQ(view->statusSymbol()->symbol(), c.symbol);
        }
        const QColor text = view->statusText()->palette().color(QPalette::WindowText);
        // The expected orange is taken for whichever scheme the view currently reports, so the
        // check holds in light and dark; only the error case may match it.
        EXPECT_EQ(text == systemColor(SystemColor::orange, isDarkScheme(view.get())), c.orange);
    }
}

TEST_F(AccountSettingsTest, LinkingAndUnlinking) {
    EXPECT_FALSE(view->linkButton()->isEnabled()); // an empty field starts nothing
    EXPECT_TRUE(shown(view->unlinkedBlock()));
    EXPECT_FALSE(shown(view->linkedBadge()));

    // Spaces only: the service refuses them; the message is orange.
    view->emailField()->setText("   ");
    // Any non-empty text enables the button, spaces included.
    ASSERT_TRUE(view->linkButton()->isEnabled());
    view->linkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->message().has_value(); }));
    EXPECT_EQ(view->messageText()->text(), "Error: Invalid email format");
    EXPECT_FALSE(view->message()->success);
    EXPECT_TRUE(shown(view->messageRow()));
    // A refused link keeps the typed text and leaves the field editable.
    EXPECT_EQ(view->emailField()->text(), "   ");
    EXPECT_TRUE(view->emailField()->isEnabled());

    // A good address: linked at once, then synced; the field is emptied.
    web.on("POST", fetchPath, FakeResponse::json(200, QByteArray(R"({"customer":{"id":1}})")));
    view->emailField()->setText("reader@example.com");
    // Capture starts before the click so the console line written while linking is recorded.
    LogCapture log;
    view->linkButton()->click();
    // These are checked right after the click with no wait: the linked block and the Syncing
    // status appear before the reply is handled.
    EXPECT_TRUE(shown(view->linkedBlock()));
    EXPECT_TRUE(shown(view->linkedBadge()));
    EXPECT_EQ(view->statusText()->text(), "Syncing...");
    // isSyncing clears only once the fetch reply has been handled; after that the status, the
    // success message and the emptied field reflect the 200 answer.
    ASSERT_TRUE(waitUntil([&] { return !view->isSyncing(); }));
    EXPECT_EQ(view->statusText()->text(), "Synced with cloud");
    EXPECT_TRUE(view->message()->success);
    EXPECT_TRUE(view->emailField()->text().isEmpty());
    EXPECT_TRUE(log.hasConsoleLine("✅ Account linked: reader@example.com"));

    view->unlinkButton()->click();
    EXPECT_TRUE(shown(view->unlinkedBlock()));
    // Unlinking also hides the success message left over from linking and removes the email from
    // shared state.
    EXPECT_FALSE(shown(view->messageRow()));
    EXPECT_FALSE(AppState::shared().userEmail().has_value());
    EXPECT_TRUE(log.hasConsoleLine("🔓 Account unlinked"));
}

TEST_F(AccountSettingsTest, WithoutABackendTheTabSaysWhatLinkingNeeds) {
    // Only the variable is removed; a second page is built here so that it starts without a
    // backend address, while the fixture's own view still exists.
    unsetEnv("LECTORIA_WEB_URL");
    AccountSettingsView page;
    page.resize(520, 550);
    page.show();
    EXPECT_TRUE(shown(page.unlinkedBlock()));
    EXPECT_FALSE(shown(page.linkButton()));
    EXPECT_FALSE(shown(page.emailField()));
    ASSERT_TRUE(shown(page.backendNote()));
    // Where the file really is, and nothing of linking "again" to someone
    // who never linked.
    EXPECT_EQ(page.backendNote()->text(),
              "Linking an email needs the address of Lectoria's web backend: set webBackendURL "
              "in " +
                  configDir() +
                  "/Lectoria/Lectoria.conf while Lectoria is not running, or "
                  "start Lectoria with the environment variable LECTORIA_WEB_URL set.");
    EXPECT_FALSE(shown(page.linkedBadge()));

    // Configured while the tab was hidden: the field and the button return.
    page.hide();
    // The address is stored in user defaults while the page is hidden, and showing it again brings
    // the field back, so the page rechecks the backend on show, not only at construction.
    UserDefaults::standard().set("webBackendURL", web.baseUrl().toString());
    page.show();
    EXPECT_TRUE(shown(page.linkButton()));
    EXPECT_FALSE(shown(page.backendNote()));
}

// Each case clears the account first so the link button starts from an unlinked view; the 200
// reply must give success in green and the 500 reply failure in orange.
TEST_F(AccountSettingsTest, TheColourFollowsTheOutcome) {
    const QColor green = systemColor(SystemColor::green, isDarkScheme(view.get()));
    const QColor orange = systemColor(SystemColor::orange, isDarkScheme(view.get()));
    const struct {
        FakeResponse answer;
        bool success;
        QColor color;
    } cases[] = {
        {FakeResponse::json(200, QByteArray(R"({"customer":{"id":1}})")), true, green},
        {FakeResponse::text(500, "oops"), false, orange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.success);
        web.on("POST", fetchPath, c.answer);
        AppState::shared().clearAccount();
        view->emailField()->setText("reader@example.com");
        view->linkButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !view->isSyncing(); }));
        ASSERT_TRUE(view->message().has_value());
        EXPECT_EQ(view->message()->success, c.success);
        EXPECT_EQ(view->messageText()->palette().color(QPalette::WindowText), c.color);
    }
}

TEST_F(AccountSettingsTest, TheFooterNamesTheBuildsVersion) {
    // The expected text is built by literal concatenation with the build's version macro, so it
    // tracks whatever version the build defines.
    EXPECT_EQ(view->versionFooter()->text(), QStringLiteral("Lectoria v" LECTORIA_VERSION));
    // The footer must also differ from this one fixed literal.
    EXPECT_NE(view->versionFooter()->text(), "Lectoria v1.0.12");
}

// BACKEND_ORIGIN is set once per process, so its life is followed in a test
// program of its own, from empty to its first value.
#include <gtest/gtest.h>

#include "desktop/fake_app.hpp"
#include "main/windows.hpp"
#include "test_support.hpp"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(BackendOrigin, SetByTheFirstNavigationAndOnlyThenRedirectingOauthCallbacks) {
  desktop::FakeApp app;
  ASSERT_TRUE(open_main_window(app));
  const std::string callback =
      "https://oauth.yandex.ru/api/auth/oauth/yandex/callback?code=c1&state=s1#top";

  ASSERT_EQ(backend_origin(), nullptr);
  EXPECT_TRUE(app.fire_navigation("main", callback));

  EXPECT_EQ(navigate_main_window(app, "http//127.0.0.1:5000", std::chrono::steady_clock::now())
                .error()
                .rfind("invalid backend URL: ", 0),
            0u);
  EXPECT_EQ(backend_origin(), nullptr);

  const auto long_ago = std::chrono::steady_clock::now() - 2s;
  ASSERT_TRUE(navigate_main_window(app, "http://127.0.0.1:5000/", long_ago));
  ASSERT_NE(backend_origin(), nullptr);
  EXPECT_EQ(backend_origin()->href(), "http://127.0.0.1:5000/");

  // Refused at once; the main window goes to the backend's callback instead.
  EXPECT_FALSE(app.fire_navigation("main", callback));
  const std::string target =
      "http://127.0.0.1:5000/workspace-api/api/auth/oauth/yandex/callback?code=c1&state=s1";
  EXPECT_TRUE(eventually([&] { return app.window("main")->navigations.back() == target; }));
  EXPECT_TRUE(
      app.fire_navigation("main", "http://127.0.0.1:5000/api/auth/oauth/yandex/callback?code=1"));
  EXPECT_TRUE(app.fire_navigation("main", "https://example.com/"));

  // A later navigation does not move the origin.
  ASSERT_TRUE(navigate_main_window(app, "http://127.0.0.1:6000/", long_ago));
  EXPECT_EQ(backend_origin()->href(), "http://127.0.0.1:5000/");
  EXPECT_FALSE(set_backend_origin(*url::Url::parse("http://127.0.0.1:7000/")));
  EXPECT_EQ(backend_origin()->href(), "http://127.0.0.1:5000/");
}

}  // namespace
}  // namespace launcher

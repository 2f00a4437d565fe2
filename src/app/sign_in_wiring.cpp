/*
 * Gives the App shared ownership of one DesktopSession and one BrowserSignIn, both built on that
 * same App.
 */
#include "app/sign_in_wiring.hpp"

#include <memory>

#include "shell/app.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/sign_in.hpp"

namespace vl::app {

void connect_sign_in(shell::App& app) {
  app.manage(std::make_shared<vantiro::DesktopSession>(app));
  app.manage(std::make_shared<vantiro::BrowserSignIn>(app));
}

}  // namespace vl::app

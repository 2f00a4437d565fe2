#include "app/account_wiring.hpp"

#include "app/assembly.hpp"
#include "summary/summary_service.hpp"
#include "transcription/transcription_service.hpp"
#include "vantiro/credentials.hpp"

namespace vl::app {

void connect_account(Assembly& a) {
  // The store is read at each request: signing in or out takes effect on the next one.
  a.transcription->set_account_auth_resolver([](shell::App& app) -> std::optional<transcription::AccountAuth> {
    auto auth = vantiro::resolve_account_auth(app);
    if (!auth) return std::nullopt;
    return transcription::AccountAuth{std::move(auth->api_key), std::move(auth->headers)};
  });
  a.summary->connections.resolve_account_auth = [](shell::App& app) -> std::optional<summary::AccountAuth> {
    auto auth = vantiro::resolve_account_auth(app);
    if (!auth) return std::nullopt;
    return summary::AccountAuth{std::move(auth->api_key), std::move(auth->headers)};
  };
}

}  // namespace vl::app

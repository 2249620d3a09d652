#pragma once

#include "server/http_message.h"
#include "server/server_options.h"

namespace tarvex {

// GET /callback/oauth?code=&state=&cid=: where the account service sends the
// browser at the end of a sign-in. Exchanges code and state for the client's
// token at "/signin/finish" and answers by the kind of the client's object:
// the self-closing page (desktop), cookies and a redirect to the front-end
// (mobile app), or cookies and the redirect page (browser); a failure page
// with the reason otherwise. An object for an unknown `cid` is registered
// only once the exchange succeeds; failed exchanges count in the rate
// limiter, and an address that has used up its failures is refused before
// the service is asked. Any thread; no lock is held across the cloud call.
HttpReply oauthCallback(const HttpRequest& request, const ServerOptions& options);

}  // namespace tarvex

#pragma once
// The security settings every page of the frontend runs under: the content-security policy, the
// directives the framework must send exactly as configured, and the framework's optional page
// hardening, all switched off.
#include <string_view>

#include "framework/context.hpp"

namespace orvik::config {

// ipc: and http://ipc.localhost are the two forms of the origin of the framework's command
// channel; asset: and http://asset.localhost those of its asset protocol.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self' ipc: http://ipc.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost http: https: ws: wss:; "
    "img-src 'self' asset: http://asset.localhost data: blob: http: https:; "
    "media-src 'self' asset: http://asset.localhost data: blob: http: https:; "
    "font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; "
    "style-src-elem 'self' 'unsafe-inline'; "
    "style-src-attr 'unsafe-inline'; "
    "script-src 'self' 'unsafe-eval'; "
    "frame-src 'self' https:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self' https:";

// The same policy applies to development builds; only style-src is exempt from the hash
// sources; the asset protocol is off with an empty scope, no prototype freezing, no extra
// headers.
framework::SecuritySettings security_settings();

}  // namespace orvik::config

#pragma once
// Forward declarations of the framework's public types and the JSON alias, for headers that
// pass them by reference only. Include the type's own header where it is used.
#include "base/json_fwd.hpp"

namespace orvik::base::async {
class Runtime;
}

namespace orvik::framework {

using Json = base::Json;

class App;
class AppHandle;
class Backend;
class BackendSink;
class Builder;
class Channel;
class CommandAuthority;
class FsScope;
class GlobalShortcuts;
class Invocation;
class PathResolver;
class Plugin;
class ResourceTable;
class RunEvent;
class Window;
class WindowEvent;
struct Admission;
struct AppContext;
struct ApplicationConfig;
struct PackageInfo;
struct WindowConfig;

namespace detail {
class AppCore;
}

}  // namespace orvik::framework

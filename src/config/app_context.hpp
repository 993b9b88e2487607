#pragma once
// The application context the program is built from: every value is a constant of the build, put
// together once at start on a thread of its own and then handed, whole, to the framework.
#include <memory>

#include "config/asset_store.hpp"
#include "framework/context.hpp"

namespace orvik::config {

// The definition of the one configured window, "main". The framework does not create it: the
// setup hook builds it, hidden, once start-up has written the webview's proxy into it.
framework::WindowConfig main_window_config();

// Fills the context in its fixed order: identity, windows, security, plugin settings, assets,
// package information, command authority. Its only input is the frontend's asset store.
framework::AppContext build_app_context(std::unique_ptr<framework::AssetProvider> assets);
// The same with the compiled store, passed by value and moved into a heap object that the
// framework takes over.
framework::AppContext build_app_context(AssetStore assets);

// The body of the context-creation thread: the context with the frontend compiled into the
// program (desktop/), or without any frontend for tools and tests.
framework::AppContext context_thread_body(const AssetTables& frontend);
framework::AppContext context_thread_body();

}  // namespace orvik::config

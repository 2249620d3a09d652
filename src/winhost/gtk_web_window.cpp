/*
 * Builds and drives a top-level GTK window around a WebKit view, and connects its page to a
 * BridgeTarget. Members that need the widgets hand a lambda to the queue; work that ends later,
 * such as a load, a script, a dialog or a cookie read, passes its result to a `done` callback from
 * a signal or async handler. Those lambdas check that window_ or view_ is still set, because
 * on_destroy clears both while callers may still hold the object. Bridge messages go the other
 * way: checked on the main thread, run on a ThreadGroup thread, answered through the queue.
 */
#include "winhost/gtk_web_window.h"

#include <cstdlib>

#include <libsoup/soup.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "tools/log.h"
#include "winhost/bridge_call.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

// "scheme://host[:port]" of an address, empty when it has none (about:blank).
std::string origin_of(const std::string& uri) {
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return {};
    std::string origin;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (scheme && host && *host) {
        origin = std::string(scheme) + "://" + host;
        const int port = g_uri_get_port(parsed);
        const bool default_port =
            (port == 80 && origin.starts_with("http:")) || (port == 443 && origin.starts_with("https:"));
        if (port > 0 && !default_port)
            origin += ":" + std::to_string(port);
    }
    g_uri_unref(parsed);
    return origin;
}

// Addresses without an origin are dropped, so the set holds no empty string and a page such as
// about:blank cannot match it in bridge_allowed().
std::set<std::string> origins_of(const std::vector<std::string>& addresses) {
    std::set<std::string> origins;
    for (const std::string& address : addresses)
        if (std::string origin = origin_of(address); !origin.empty())
            origins.insert(origin);
    return origins;
}

// Holds a script message reply until the answer is ready.
struct PendingReply {
    // Takes a reference of its own on the reply, because the answer comes after the signal handler
    // has returned; the destructor gives it back.
    PendingReply(GObjectPtr<JSCContext> context, WebKitScriptMessageReply* reply)
        : context(std::move(context)), reply(webkit_script_message_reply_ref(reply)) {}
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    // A copy would release the same reference twice, so instances are passed around in a
    // shared_ptr instead.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // The script context in which the result value for the page is created.
    GObjectPtr<JSCContext> context;
    WebKitScriptMessageReply* reply;
};

}  // namespace

std::shared_ptr<GtkWebWindow> GtkWebWindow::create(const WindowSpec& spec, const HostOptions& options,
                                                   WebKitWebContext* context,
                                                   std::shared_ptr<MainThreadQueue> queue,
                                                   std::shared_ptr<ThreadGroup> calls,
                                                   std::function<void()> on_closed) {
    // The constructor is private, which rules out std::make_shared. The shared pointer owns the
    // object before build() starts, so an exception there still frees it.
    std::shared_ptr<GtkWebWindow> window(
        new GtkWebWindow(spec, std::move(queue), std::move(calls), std::move(on_closed)));
    window->build(spec, options, context);
    return window;
}

// Stores what later steps need; no widget exists before build(). Allowed addresses are reduced to
// origins once, so each bridge message needs just a set lookup.
GtkWebWindow::GtkWebWindow(const WindowSpec& spec, std::shared_ptr<MainThreadQueue> queue,
                           std::shared_ptr<ThreadGroup> calls, std::function<void()> on_closed)
    : title_(spec.title),
      confirm_close_(spec.confirm_close),
      bridge_(spec.bridge),
      bridge_origins_(origins_of(spec.bridge_origins)),
      queue_(std::move(queue)),
      calls_(std::move(calls)),
      on_closed_(std::move(on_closed)) {}

// gtk_widget_destroy() emits "destroy" at once, so on_destroy still finds a whole object: the
// members are released after this body ends.
GtkWebWindow::~GtkWebWindow() {
    // The host destroys its windows on the main thread before it goes away;
    // a window that outlives it has no widgets left.
    if (window_ && queue_->on_main_thread())
        destroy();
}

// Settings and content manager come first because the view takes them as construction properties,
// and the signals are connected before the load begins so that no load event is missed. The local
// references end here; the view keeps its own.
void GtkWebWindow::build(const WindowSpec& spec, const HostOptions& options, WebKitWebContext* context) {
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), options.debug);
    if (!options.user_agent.empty())
        webkit_settings_set_user_agent(settings.get(), options.user_agent.c_str());

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (bridge_) {
        // One snapshot of the names serves both the script and the check in answer_bridge_message,
        // so page and host agree on what can be called.
        for (std::string& name : bridge_->operation_names())
            bridge_names_.insert(std::move(name));
        const std::string script = make_bridge_script(bridge_names_);
        // With null allow and block lists the script enters whatever page the top frame loads, but
        // no sub-frames. Which page may use it is decided for each message in on_message.
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), user_script);
        webkit_user_script_unref(user_script);
        const std::string signal = std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL;
        // Connected before the channel is registered, so that no message can arrive without a
        // handler. The signal detail must equal the registered channel name, giving
        // "script-message-with-reply-received::tarvex".
        g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(&GtkWebWindow::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), BRIDGE_CHANNEL,
                                                                               nullptr);
    }

    // The view starts with a floating reference that gtk_container_add() takes over, so view_ owns
    // nothing and is valid just until on_destroy clears it.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                         settings.get(), "user-content-manager", content.get(), nullptr));
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebWindow::on_load_failed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebWindow::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWebWindow::on_window_state), this);

    // A url wins over html. Html without a base address is loaded as about:blank, which has no
    // origin, so bridge calls from it are refused.
    if (!spec.url.empty())
        webkit_web_view_load_uri(view_, spec.url.c_str());
    else
        webkit_web_view_load_html(view_, spec.html.c_str(),
                                  spec.base_uri.empty() ? nullptr : spec.base_uri.c_str());
    gtk_widget_show_all(window_);
}

// A second call does nothing, because on_destroy has cleared window_. Destroying the widget
// directly emits no "delete-event", so the question in on_delete is skipped.
void GtkWebWindow::destroy() {
    if (window_)
        gtk_widget_destroy(window_);
}

void GtkWebWindow::close() {
    // The lambda holds a shared pointer, so the object lives until the queue has run it even if
    // the caller lets go of the window first.
    auto self = shared_from_this();
    queue_->post([self] { self->destroy(); });
}

// Returning FALSE lets GTK go on and destroy the window; TRUE keeps it open.
gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    if (!window->confirm_close_)
        return FALSE;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window->window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "Are you sure you want to close Tarvex?");
    gtk_window_set_title(GTK_WINDOW(dialog), "Confirm close");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    GtkWidget* close_button = gtk_dialog_add_button(GTK_DIALOG(dialog), "C_lose", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(close_button);
    // This runs a nested main loop, so other main-thread events are handled while the question is
    // open. Dismissing the dialog with Escape gives a response other than GTK_RESPONSE_OK and
    // counts as a cancel.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK ? FALSE : TRUE;
}

// The pointers are cleared before any callback runs, so code reached from here sees the window as
// gone. Pending load_url calls are then answered with false, since the view will not finish their
// loads any more.
void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->finish_loads(false);
    // Moved to a local first, because the callback may drop the last reference to this window and
    // must not be destroyed while it is running.
    if (auto on_closed = std::move(window->on_closed_))
        on_closed();
}

// Keeps fullscreen_ in step with the window manager, also when the user leaves full screen by its
// own means. Events about other state bits, such as focus, leave the flag alone.
gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
        static_cast<GtkWebWindow*>(self)->fullscreen_ =
            (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// WebKit reports a load as finished even after it failed, so the outcome travels in load_failed_:
// started, failed, finished ends in finish_loads(false), while started, finished ends in
// finish_loads(true).
void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED)
        window->load_failed_ = false;
    else if (event == WEBKIT_LOAD_FINISHED)
        window->finish_loads(!window->load_failed_);
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer self) {
    TX_LOG_ERROR("Page load failed", uri ? uri : "", error ? error->message : "");
    // Only noted here; the waiters get their answer from the finished event that follows.
    // Returning FALSE lets WebKit show its own error page.
    static_cast<GtkWebWindow*>(self)->load_failed_ = true;
    return FALSE;
}

void GtkWebWindow::finish_loads(bool loaded) {
    // The list is emptied before any waiter runs, so one that starts another load adds to a fresh
    // list and is not called in this round. The clear() is needed because a moved-from vector has
    // no guaranteed content.
    auto waiters = std::move(load_waiters_);
    load_waiters_.clear();
    for (auto& waiter : waiters)
        waiter(loaded);
}

bool GtkWebWindow::load_url(const std::string& url) {
    auto self = shared_from_this();
    return queue_
        ->call<bool>([self, url](std::function<void(bool)> done) {
            if (!self->view_)
                return done(false);
            // A load that is replaced by this one finishes as failed.
            self->finish_loads(false);
            // The answer is given later by finish_loads(), from a load event or from on_destroy,
            // so `done` is kept rather than called here.
            self->load_waiters_.push_back(std::move(done));
            webkit_web_view_load_uri(self->view_, url.c_str());
        })
        .value_or(false);
}

// Gives nullopt when the window is gone or the script fails, and a JSON null when it yields
// undefined, so callers can tell a failure from an empty result.
std::optional<Json> GtkWebWindow::evaluate_script(const std::string& expression) {
    auto self = shared_from_this();
    using Answer = std::optional<Json>;
    std::string trimmed = expression;
    while (!trimmed.empty() &&
           (std::isspace(static_cast<unsigned char>(trimmed.back())) || trimmed.back() == ';'))
        trimmed.pop_back();
    // The text becomes the operand of a return, so trailing semicolons had to go: "document.title;
    // " turns into "return (document.title);" spread over three lines. The line break before the
    // closing parenthesis keeps a trailing // comment from swallowing it.
    const std::string body = "return (\n" + trimmed + "\n);";
    auto answer = queue_->call<Answer>([self, body](std::function<void(Answer)> done) {
        if (!self->view_)
            return done(std::nullopt);
        // The C callback carries just one pointer, so `done` moves to the heap; the callback takes
        // it back into a unique_ptr, which frees it on each return path.
        auto* slot = new std::function<void(Answer)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            self->view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Answer)>> done(
                    static_cast<std::function<void(Answer)>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                        result, &error);
                if (!value) {
                    TX_LOG_ERROR("Script evaluation failed", error ? error->message : "");
                    g_clear_error(&error);
                    return (*done)(std::nullopt);
                }
                Json json;
                // Undefined has no JSON form, so `json` keeps its initial null.
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    json = text ? Json::parse(text, nullptr, false) : Json();
                    g_free(text);
                }
                g_object_unref(value);
                (*done)(std::move(json));
            },
            slot);
    });
    // Two layers of optional become one: no answer from the queue and an answer without a value
    // both return nullopt.
    return answer ? *answer : std::nullopt;
}

// Full screen is the window manager's job; on a bare X server (a kiosk, or
// Xvfb) there is none to do it, so the window covers its monitor itself.
static bool window_manager_does_fullscreen(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GDK_IS_X11_SCREEN(screen))
        return gdk_x11_screen_supports_net_wm_hint(screen,
                                                   gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
#endif
    // Other display backends, and builds without X11, are taken to handle full screen themselves.
    return true;
}

void GtkWebWindow::toggle_fullscreen() {
    auto self = shared_from_this();
    queue_->post([self] {
        if (self->window_)
            self->switch_fullscreen();
    });
}

void GtkWebWindow::switch_fullscreen() {
    GtkWindow* window = GTK_WINDOW(window_);
    // On this path fullscreen_ is not touched: on_window_state sets it once the change is
    // reported. Flipping it here as well would leave it wrong if the request were turned down.
    if (window_manager_does_fullscreen(window_)) {
        if (fullscreen_)
            gtk_window_unfullscreen(window);
        else
            gtk_window_fullscreen(window);
        return;
    }
    if (fullscreen_) {
        gtk_window_move(window, saved_geometry_.x, saved_geometry_.y);
        gtk_window_resize(window, saved_geometry_.width, saved_geometry_.height);
    } else {
        // Position and size must be read before the move below, or the monitor's own geometry
        // would be saved. A 1200x800 window at (100, 80) covers a 1920x1080 monitor after one call
        // and is back at (100, 80) with 1200x800 after the next.
        gtk_window_get_position(window, &saved_geometry_.x, &saved_geometry_.y);
        gtk_window_get_size(window, &saved_geometry_.width, &saved_geometry_.height);
        GdkRectangle monitor{};
        gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gtk_widget_get_display(window_),
                                                                   gtk_widget_get_window(window_)),
                                 &monitor);
        gtk_window_move(window, monitor.x, monitor.y);
        gtk_window_resize(window, monitor.width, monitor.height);
    }
    // Without a window manager the flag is kept by hand.
    fullscreen_ = !fullscreen_;
}

// Shared by the three choosers. The dialog is shown without blocking the main thread and its
// "response" handler supplies the answer. Arguments are captured by value because the lambda runs
// on the queue; `file_name` matters just for saving.
std::optional<std::string> GtkWebWindow::choose(GtkFileChooserAction action, const std::string& folder,
                                                const std::string& file_name) {
    auto self = shared_from_this();
    using Answer = std::optional<std::string>;
    auto answer = queue_->call<Answer>([self, action, folder, file_name](std::function<void(Answer)> done) {
        if (!self->window_)
            return done(std::nullopt);
        const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
        const char* accept = save                                              ? "_Save"
                             : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                               : "_Open";
        const char* title = save                                              ? "Save File"
                            : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Select Folder"
                                                                              : "Open File";
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(title, GTK_WINDOW(self->window_), action, accept, "_Cancel");
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
            if (!file_name.empty())
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), file_name.c_str());
        }
        if (!folder.empty())
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
        // Owned by the signal connection: the closure notify passed below deletes it when the
        // handler goes away with the dialog.
        auto* slot = new std::function<void(Answer)>(std::move(done));
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
                auto& done = *static_cast<std::function<void(Answer)>*>(data);
                // Stays empty on cancel, and also when the choice has no local path, for which GTK
                // returns a null name.
                Answer path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                        path = name;
                        g_free(name);
                    }
                }
                done(std::move(path));
                // Gives up the reference from gtk_file_chooser_native_new(). It comes after done()
                // because the dialog's end also frees the slot that `done` refers to.
                g_object_unref(native);
            }),
            slot, [](gpointer data, GClosure*) { delete static_cast<std::function<void(Answer)>*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return answer ? *answer : std::nullopt;
}

std::optional<std::string> GtkWebWindow::choose_file_read() {
    return choose(GTK_FILE_CHOOSER_ACTION_OPEN, {}, {});
}

std::optional<std::string> GtkWebWindow::choose_file_write(const std::string& folder,
                                                           const std::string& file_name) {
    return choose(GTK_FILE_CHOOSER_ACTION_SAVE, folder, file_name);
}

std::optional<std::string> GtkWebWindow::choose_folder() {
    // Left to itself, the chooser opens on its recently used files, which
    // holds no folder to pick; the home folder is where a person starts.
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to GLib's idea of the home folder.
    return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, home && *home ? home : g_get_home_dir(), {});
}

std::vector<Cookie> GtkWebWindow::cookies() {
    auto self = shared_from_this();
    using Answer = std::vector<Cookie>;
    auto answer = queue_->call<Answer>([self](std::function<void(Answer)> done) {
        if (!self->view_)
            return done({});
        WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(self->view_);
        WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(data);
        auto* slot = new std::function<void(Answer)>(std::move(done));
        // Reads the whole jar of the view's data manager, not just the cookies of the current
        // page's site.
        webkit_cookie_manager_get_all_cookies(
            manager, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Answer)>> done(
                    static_cast<std::function<void(Answer)>*>(data));
                GError* error = nullptr;
                GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                           result, &error);
                // After a failure the list is null, so the loop adds nothing and the caller gets
                // an empty result, the same as for a closed window.
                if (error) {
                    TX_LOG_ERROR("Reading cookies failed", error->message);
                    g_clear_error(&error);
                }
                Answer cookies;
                for (GList* item = list; item; item = item->next) {
                    auto* cookie = static_cast<SoupCookie*>(item->data);
                    cookies.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                                             soup_cookie_get_domain(cookie), soup_cookie_get_path(cookie)});
                }
                // The finish call hands over both the list and its cookies, so both are freed
                // here, after the fields have been read.
                g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                (*done)(std::move(cookies));
            },
            slot);
    });
    return answer.value_or(Answer{});
}

// Compares the origin of the page now in the top frame, so permission follows navigation: leaving
// an allowed site ends access, and returning restores it. With no bridge origins given, every call
// is refused.
bool GtkWebWindow::bridge_allowed() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && bridge_origins_.contains(origin_of(uri));
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkWebWindow*>(self)->on_message(value, reply);
    // TRUE tells WebKit that the message is handled, though the reply may come later.
    return TRUE;
}

void GtkWebWindow::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!bridge_allowed()) {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        TX_LOG_ERROR("Bridge call refused", uri ? uri : "");
        webkit_script_message_reply_return_error_message(reply, "This page may not call the desktop API");
        return;
    }
    // The bridge script posts a JSON string. Some other value is turned into text as JavaScript
    // would, so a plain object becomes "[object Object]" and is answered as malformed.
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    auto pending = std::make_shared<PendingReply>(ref_object(jsc_value_get_context(value)), reply);
    auto queue = queue_;
    // The reply moves from this thread to the call's thread and back, so that
    // the main thread is the one that lets go of it.
    calls_->start(
        [bridge = bridge_, names = bridge_names_, message = std::move(message), pending, queue]() mutable {
            // The lambda holds copies of the bridge pointer and the names but not the window, so a
            // call can outlast the window that it came from.
            BridgeAnswer answer = answer_bridge_message(*bridge, names, message);
            // The lambda is mutable so that this is a real move; from a const capture it would be
            // a copy, and this thread could be the last to release the reply.
            queue->post([pending = std::move(pending), answer = std::move(answer)] {
                if (answer.ok) {
                    // The page receives the JSON as a string and parses it itself, while an error
                    // message rejects its promise.
                    JSCValue* result = jsc_value_new_string(pending->context.get(), answer.text.c_str());
                    webkit_script_message_reply_return_value(pending->reply, result);
                    g_object_unref(result);
                } else {
                    webkit_script_message_reply_return_error_message(pending->reply, answer.text.c_str());
                }
            });
        });
}

}  // namespace tarvex

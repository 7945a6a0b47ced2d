/*
 * Runs a GTK application whose window holds a WebKit view of the app's embedded pages, and
 * connects the page to native code. Shell::New checks the config and builds a shared State; Run
 * blocks in the main loop, where activation builds the window and shutdown takes it down. Page
 * calls pass through OnCall to the dispatcher and return as answer envelopes, while events reach
 * the page as evaluated scripts. Widgets belong to the main thread, so other threads enter through
 * PostToMain, whose closures hold State weakly and do nothing once it is gone.
 */
#include "desktop/internal/webshell/window.h"

#include <cairo.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "desktop/internal/webshell/downloads.h"
#include "desktop/internal/webshell/runtime.h"

namespace vostrel::webshell {

namespace {

log::Logger Log() { return log::Logger().Component("webshell"); }

// Heap box for the function, since a GLib source carries a single untyped pointer as its data.
struct Posted {
  std::function<void()> fn;
};

// G_SOURCE_REMOVE makes the source run once. GLib then calls FreePosted as its destroy notify,
// which releases whatever fn captured.
gboolean RunPosted(gpointer p) {
  static_cast<Posted*>(p)->fn();
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer p) { delete static_cast<Posted*>(p); }

// Runs fn on the main loop (the default main context). Safe from any thread.
void PostToMain(std::function<void()> fn) {
  // G_PRIORITY_DEFAULT ranks above GTK's redraw and idle work, so posted functions do not wait
  // behind it. Sources of equal priority run in the order they were added, which keeps events in
  // posting order and lets a dialog's cancellation run after its creation.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new Posted{std::move(fn)}, FreePosted);
}

// A reply the page waits for. Created and answered on the main thread; the worker only carries
// it across.
class PendingReply {
 public:
  // WebKit lends both objects for the length of the signal handler, so a reference is taken on
  // each to let the answer come later; the destructor gives both back.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // A copy would release the same two references a second time, so sharing goes through
  // shared_ptr.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The envelope crosses to the page as a string of JSON text, not as a JavaScript object.
  // Creating the value needs the context, which is why it is kept alive together with the reply.
  void Return(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Answers inside the signal handler, for requests refused before they reach the dispatcher.
// Nothing outlives the handler here, so no extra references are needed.
void ReturnNow(JSCValue* message, WebKitScriptMessageReply* reply, const Result<Json>& outcome) {
  JSCValue* value =
      jsc_value_new_string(jsc_value_get_context(message), AnswerEnvelope(outcome).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

Result<> LaunchDefault(const std::vector<std::string>& argv) { return SpawnDetached(argv); }

}  // namespace

// Everything the GTK and WebKit callbacks share. They receive it as a raw pointer, so it has to
// outlive the main loop; the Shell's shared_ptr sees to that as long as the Shell is not destroyed
// during Run.
struct Shell::State {
  ShellConfig config;
  GtkApplication* app = nullptr;        // main thread only
  GtkWidget* window = nullptr;          // main thread only
  WebKitWebView* view = nullptr;        // main thread only
  WebKitWebContext* context = nullptr;  // main thread only
  bool subscribed = false;              // main thread only
  bool handed_over = false;             // written by Run
  uint64_t listener = 0;                // main thread only
  // Lets a callback that holds just the raw pointer hand out a weak one. A shared_ptr here would
  // keep the State alive through itself.
  std::weak_ptr<State> self;

  void OpenOutside(const char* uri) {
    // The conditional yields a temporary Launcher, and binding it to the const reference keeps it
    // alive to the end of the function.
    const Launcher& launch = config.launcher ? config.launcher : Launcher(LaunchDefault);
    if (auto r = OpenExternal(uri, launch); !r) {
      // The address itself is not logged: it may carry a token in its query.
      Log().Warn("could not open an address outside the app", {{"error", r.error()}});
    }
  }

  // Answers requests for the app's own scheme from the embedded assets. The result starts as
  // ErrNotFound, so an address of the wrong origin and a path with no asset end in the same 404.
  static void Serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* st = static_cast<State*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    Result<EmbeddedFile> file = ErrNotFound;
    if (IsAppOrigin(uri))
      file = st->config.assets->Find(webkit_uri_scheme_request_get_path(request));
    GInputStream* stream;
    WebKitURISchemeResponse* response;
    if (file) {
      // The stream neither copies nor frees these bytes (the last argument is a null destroy
      // function), so they must stay valid until WebKit has read them.
      stream = g_memory_input_stream_new_from_data(file->data.data(),
                                                   static_cast<gssize>(file->data.size()), nullptr);
      response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
      std::string mime(file->mime);
      webkit_uri_scheme_response_set_content_type(response, mime.c_str());
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
    } else {
      // Static because the stream keeps pointing at it after this function returns. The size drops
      // the terminating zero: sizeof is 11, the body 10 bytes.
      static constexpr char kNotFound[] = "not found\n";
      stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
      response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
      webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the response hold their own references by now; these two calls drop the
    // local ones.
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Handles one call from the page. Refusals are answered at once; an accepted call is answered
  // later from the dispatcher's callback. Returning TRUE tells WebKit that the reply is taken care
  // of, so every path must either answer or keep the reply.
  static gboolean OnCall(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* st = static_cast<State*>(data);
    // The check uses the view's current address, and a view that is gone or has no address yet is
    // refused like a foreign page.
    const char* page = st->view ? webkit_web_view_get_uri(st->view) : nullptr;
    if (!page || !IsAppOrigin(page)) {
      ReturnNow(message, reply,
                Errorf("webshell: calls are accepted only from the app's own pages"));
      return TRUE;
    }
    if (!jsc_value_is_string(message)) {
      ReturnNow(message, reply, Wrap(ErrBadArguments, "%w: the call request is not text"));
      return TRUE;
    }
    char* text = jsc_value_to_string(message);
    // A null text becomes "", which ParseCallRequest refuses with ErrBadArguments.
    Result<CallRequest> call = ParseCallRequest(text ? text : "");
    g_free(text);
    if (!call) {
      ReturnNow(message, reply, call.error());
      return TRUE;
    }
    // Shared because a std::function has to be copyable, while PendingReply is not.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    st->config.dispatcher->CallAsync(
        std::move(call->name), std::move(call->args), [pending](Result<Json> outcome) mutable {
          // The envelope is built in the dispatcher's callback, leaving the main thread just the
          // delivery. Moving pending hands this callback's reference to the posted closure, so
          // that it is released on the main loop along with the reply objects.
          PostToMain([pending = std::move(pending), envelope = AnswerEnvelope(outcome)] {
            pending->Return(envelope);
          });
        });
    return TRUE;
  }

  // Decides where a link or navigation goes: download, stay in the view, open outside, or nothing.
  // Returning FALSE for other decision types, such as responses, leaves them to WebKit's default;
  // TRUE means the decision has been made here.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* st = static_cast<State*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page saves files through object addresses of its own: those are downloads.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && IsAppObjectURL(uri)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    Navigation nav = DecideNavigation(uri ? uri : "");
    if (nav == Navigation::kOpenExternally) st->OpenOutside(uri);
    // No new windows: an outside address opened in one goes to the URL opener instead.
    if (nav == Navigation::kAllow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Translates WebKit's request into a PermissionAsk and leaves the choice to GrantPermission. One
  // media request can set several flags, for example microphone and camera together. A kind not
  // recognised here is marked other, and a page without an address is passed as "".
  static gboolean OnPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    PermissionAsk ask;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      ask.microphone = webkit_user_media_permission_is_for_audio_device(media);
      ask.camera = webkit_user_media_permission_is_for_video_device(media);
      ask.screen = webkit_user_media_permission_is_for_display_device(media);
    } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
      ask.device_names = true;
    } else {
      ask.other = true;
    }
    const char* uri = webkit_web_view_get_uri(view);
    if (GrantPermission(ask, uri ? uri : "")) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // The context announces a download before its destination is chosen, which is the moment to
  // attach the handlers that choose it and clean up after it.
  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
  }

  // A download that failed before writing anything leaves no empty file behind under the name
  // reserved for it.
  static void OnDownloadFailed(WebKitDownload* download, GError*, gpointer) {
    const char* dest = webkit_download_get_destination(download);
    // A download cancelled before it got a destination has no file to clean up.
    if (dest == nullptr || dest[0] != '/') return;
    GStatBuf st;
    // lstat looks at the name itself rather than at a link's target. Just an empty regular file is
    // removed, so partly written data stays on disk.
    if (g_lstat(dest, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) g_unlink(dest);
  }

  // Chooses the file for a download. ReserveDownload creates it under the final name first, so the
  // name is taken before the transfer starts.
  static gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
    Result<std::string> path = DownloadsDir();
    // Either step can fail, and both leave their error in path, so one check below covers them.
    // With no suggested name, ReserveDownload gets "".
    if (path) path = ReserveDownload(*path, suggested ? suggested : "");
    if (!path) {
      // The name is the user's file: only the cause is logged.
      Log().Warn("download not saved", {{"error", path.error()}});
      webkit_download_cancel(download);
      return TRUE;
    }
    // The reserved file is empty and ours: the download fills it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path->c_str());
    return TRUE;
  }

  // The view widget survives the loss of its web process. Reloading starts a new one, and the
  // runtime script is injected again at document start, while the native State and its
  // subscription carry on.
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer) {
    Log().Error("web process ended; reloading the page", {{"reason", static_cast<int>(reason)}});
    webkit_web_view_reload(view);
  }

  // Returning TRUE stops GTK from destroying the window, so the page stays loaded and Present can
  // show it again. FALSE lets the close go ahead. The config is asked at each close, so its answer
  // may change while the app runs.
  static gboolean OnDeleteEvent(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* st = static_cast<State*>(data);
    if (!st->config.hide_on_close || !st->config.hide_on_close()) return FALSE;
    gtk_widget_hide(window);
    return TRUE;
  }

  // Builds the window on the first activation. A later one, such as a second start of a unique
  // application, finds the window and brings it forward.
  static void OnActivate(GtkApplication* app, gpointer data) {
    auto* st = static_cast<State*>(data);
    if (st->window) {
      gtk_window_present(GTK_WINDOW(st->window));
      return;
    }
    const WindowOptions& opt = st->config.window;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), opt.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), opt.width, opt.height);
    GdkGeometry hints{};
    hints.min_width = opt.min_width;
    hints.min_height = opt.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // GdkRGBA wants channels from 0 to 1 where the options hold 0 to 255: a channel of 51 becomes
    // 0.2.
    GdkRGBA background{opt.background.r / 255.0, opt.background.g / 255.0, opt.background.b / 255.0,
                       opt.background.a / 255.0};
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule =
        Sprintf("window { background-color: rgba(%d,%d,%d,%s); }", opt.background.r,
                opt.background.g, opt.background.b, std::to_string(opt.background.a / 255.0));
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    st->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(st->context, std::string(kAppScheme).c_str(), Serve, st,
                                           nullptr);
    g_signal_connect(st->context, "download-started", G_CALLBACK(OnDownloadStarted), st);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(st->context);
    // Browser features such as media capture are limited to secure origins, and a custom scheme
    // does not count as one until it is registered.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    // Module scripts and fetch need CORS-enabled schemes.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Limits the runtime script to the app's own pages. Together with the top-frame and
    // document-start settings below, it is in place before a page script runs and is not added to
    // embedded frames.
    std::string pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        std::string(RuntimeScript()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    // The part after "::" is the signal's detail and must equal the registered handler name, here
    // "script-message-with-reply-received::vostrel"; otherwise OnCall would not be reached.
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(OnCall), st);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Media streams and WebRTC are switched on here, but each capture request still goes through
    // OnPermission.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The context and content manager can be given to a view just at construction, so they are set
    // up first and passed as properties.
    st->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st->context,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
    // The view holds its own references to both. The context's reference stays in State until
    // OnShutdown.
    g_object_unref(content);
    g_object_unref(settings);
    // The view paints this colour until the page draws its own background, matching the window
    // behind it.
    webkit_web_view_set_background_color(st->view, &background);
    g_signal_connect(st->view, "decide-policy", G_CALLBACK(OnDecidePolicy), st);
    g_signal_connect(st->view, "permission-request", G_CALLBACK(OnPermission), st);
    g_signal_connect(st->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), st);
    // The widgets can go before State does. Clearing the pointers makes posted events, Present,
    // Reload and Snapshot see that there is nothing left to act on.
    g_signal_connect(st->view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer state) {
                       static_cast<State*>(state)->view = nullptr;
                     }),
                     st);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer state) {
                       static_cast<State*>(state)->window = nullptr;
                     }),
                     st);

    // The container takes over the view's floating reference, so destroying the window destroys
    // the view as well; State's two widget pointers own nothing.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(st->view));
    st->window = window;
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), st);
    if (st->config.on_window) st->config.on_window(window);

    // The script text is built where the event is raised and evaluated on the main thread. The
    // weak pointer keeps a queued event from prolonging State's life, and an event that arrives
    // after the view is gone is dropped. The script's own check for __vostrelEmit covers a page
    // whose runtime is not there yet.
    st->listener = st->config.dispatcher->Subscribe([weak = st->self](const Event& event) {
      PostToMain([weak, script = EventScript(event)] {
        auto s = weak.lock();
        if (!s || !s->view) return;
        webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      });
    });
    st->subscribed = true;

    // kAppOrigin has no trailing slash, so start_path has to begin with one.
    std::string start = std::string(kAppOrigin) + st->config.window.start_path;
    webkit_web_view_load_uri(st->view, start.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    if (st->config.on_started) st->config.on_started();
  }

  // Runs as the main loop ends. The subscription goes first so that on_shutdown runs without it;
  // events already queued then find a null view and do nothing.
  static void OnShutdown(GApplication*, gpointer data) {
    auto* st = static_cast<State*>(data);
    if (st->subscribed) {
      st->config.dispatcher->Unsubscribe(st->listener);
      st->subscribed = false;
    }
    if (st->config.on_shutdown) st->config.on_shutdown();
    st->view = nullptr;
    st->window = nullptr;
    if (st->context) {
      g_object_unref(st->context);
      st->context = nullptr;
    }
  }
};

namespace {

// One OpenFiles call: answered on the main thread, waited for on the caller's.
struct DialogCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                                     // guarded by mu
  Result<std::vector<std::string>> answer = std::vector<std::string>{};  // guarded by mu
  GtkWidget* dialog = nullptr;                                           // main thread only

  // The first answer wins and later ones are ignored, because a dialog can report both a response
  // and its destruction. Waking the waiter after the lock is released spares it from blocking on
  // the mutex again.
  void Finish(Result<std::vector<std::string>> r) {
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      answer = std::move(r);
    }
    cv.notify_all();
  }
};

// Heap box that lets a GTK signal own a share of the call. Each connection gets its own, which
// FreeDialogRef deletes when the connection goes away.
struct DialogRef {
  std::shared_ptr<DialogCall> call;
};

void FreeDialogRef(gpointer p, GClosure*) { delete static_cast<DialogRef*>(p); }

void OnDialogResponse(GtkDialog* dialog, gint response, gpointer data) {
  // A copy, not a reference: destroying the dialog below disconnects its signals and deletes the
  // DialogRef that data points to.
  auto call = static_cast<DialogRef*>(data)->call;
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.emplace_back(static_cast<const char*>(n->data));
    }
    g_slist_free_full(names, g_free);
  }
  // Escape, the close button and Cancel all answer no paths.
  call->Finish(std::move(paths));
  // Finish has already stored the answer, so the destroy signal raised by the next line cannot
  // replace it with an empty one.
  call->dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also runs when the parent window takes the dialog down, so a waiting caller gets an empty answer
// instead of waiting on.
void OnDialogDestroy(GtkWidget*, gpointer data) {
  auto call = static_cast<DialogRef*>(data)->call;
  call->dialog = nullptr;
  call->Finish(std::vector<std::string>{});  // gone with its window
}

class GtkFileDialog : public FileDialog {
 public:
  explicit GtkFileDialog(std::weak_ptr<Shell::State> state) : state_(std::move(state)) {}
  Result<std::vector<std::string>> OpenFiles(const Context& ctx,
                                             const OpenFilesOptions& options) override;

 private:
  std::weak_ptr<Shell::State> state_;
};

}  // namespace

// Counts the pixels that differ from the first one, which tells a drawn page from a blank one.
// With tolerance 8 and a first pixel of 0xff101010, 0xff181010 differs by 8 and is not counted,
// while 0xff191010 differs by 9 and is.
size_t Image::CountDiffering(int tolerance) const {
  if (pixels.empty()) return 0;
  uint32_t first = pixels.front();
  size_t n = 0;
  for (uint32_t p : pixels) {
    for (int shift = 0; shift < 32; shift += 8) {
      int a = static_cast<int>((p >> shift) & 0xff), b = static_cast<int>((first >> shift) & 0xff);
      if (std::abs(a - b) > tolerance) {
        ++n;
        // Leaving at the first differing channel counts a pixel once, however many of its channels
        // differ.
        break;
      }
    }
  }
  return n;
}

namespace {

// Copies an image surface into rows of 32-bit pixels without padding. The caller keeps ownership
// of the surface and destroys it whether or not this succeeds.
Result<Image> FromSurface(cairo_surface_t* surface) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
    return Errorf("webshell: snapshot is not an image");
  }
  cairo_surface_flush(surface);
  cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) {
    return Errorf("webshell: snapshot has an unexpected pixel format");
  }
  Image image;
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  image.pixels.reserve(static_cast<size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    // Rows are found by stride, in bytes, because cairo may pad them beyond width * 4.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      // In RGB24 the top byte is undefined, so it is set to opaque; otherwise equal colours could
      // compare as different.
      image.pixels.push_back(format == CAIRO_FORMAT_RGB24 ? (row[x] | 0xff000000u) : row[x]);
    }
  }
  return image;
}

struct SnapshotCall {
  std::function<void(Result<Image>)> done;
};

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the SnapshotCall allocated in Shell::Snapshot, so it is freed on both the failing
  // and the successful return.
  std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    Error err = Errorf("webshell: snapshot: %s", error ? error->message : "no image");
    if (error) g_error_free(error);
    call->done(err);
    return;
  }
  Result<Image> image = FromSurface(surface);
  cairo_surface_destroy(surface);
  call->done(std::move(image));
}

}  // namespace

// Writes the pixels as cairo's ARGB32, the layout FromSurface produces, with colours premultiplied
// by alpha. The image must hold at least width * height pixels, as the copy loop does not check.
Result<> WritePng(const Image& image, const std::string& path) {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return Errorf("webshell: png: cannot make a %dx%d image", image.width, image.height);
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      row[x] = image.pixels[static_cast<size_t>(y) * image.width + x];
    }
  }
  // Tells cairo that the memory was changed directly, so that it does not rely on anything it
  // cached earlier.
  cairo_surface_mark_dirty(surface);
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return Errorf("webshell: png: write %s: %s", path, cairo_status_to_string(status));
  }
  return Ok();
}

Result<Image> ReadPng(const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  // On failure cairo returns a surface in an error state rather than null, so the status is what
  // to test, and the surface is still destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    Error err = Errorf("webshell: png: read %s: %s", path,
                       cairo_status_to_string(cairo_surface_status(surface)));
    cairo_surface_destroy(surface);
    return err;
  }
  Result<Image> image = FromSurface(surface);
  cairo_surface_destroy(surface);
  return image;
}

// Checks the config before moving it into State. No GTK object is made until Run, so a Shell can
// be created without a display.
Result<std::unique_ptr<Shell>> Shell::New(ShellConfig config) {
  if (!config.dispatcher || !config.assets) {
    return Errorf("webshell: the shell needs a dispatcher and assets");
  }
  if (config.application_id.empty() || !g_application_id_is_valid(config.application_id.c_str())) {
    return Errorf("webshell: invalid application id %q", config.application_id);
  }
  std::unique_ptr<Shell> shell(new Shell());
  shell->state_ = std::make_shared<State>();
  shell->state_->config = std::move(config);
  // Must be set before Run, since OnActivate copies it into the event listener. The file dialog
  // likewise gets a weak pointer, so neither keeps State alive.
  shell->state_->self = shell->state_;
  shell->files_ = std::make_unique<GtkFileDialog>(shell->state_);
  return shell;
}

Shell::~Shell() = default;

// Blocks until the application ends, and the calling thread becomes the main thread. Ok covers
// both a normal end and a hand-over to a running copy; HandedOver tells them apart.
Result<> Shell::Run() {
  State& st = *state_;
  g_set_application_name(st.config.application_name.c_str());
  // Checked here so that a missing display comes back as an error; GTK's own start-up would end
  // the process.
  if (!gtk_init_check(nullptr, nullptr)) return Errorf("webshell: cannot open a display");
  st.app = gtk_application_new(st.config.application_id.c_str(), st.config.unique
                                                                     ? G_APPLICATION_DEFAULT_FLAGS
                                                                     : G_APPLICATION_NON_UNIQUE);
  if (st.config.unique) {
    // A copy already running gets the activation (and shows its window); this one ends.
    GError* error = nullptr;
    // Registration reveals whether another process already owns the application id. If
    // registration itself fails, its error is dropped and the run goes on below.
    if (g_application_register(G_APPLICATION(st.app), nullptr, &error) &&
        g_application_get_is_remote(G_APPLICATION(st.app))) {
      g_application_activate(G_APPLICATION(st.app));
      g_object_unref(st.app);
      st.app = nullptr;
      st.handed_over = true;
      return Ok();
    }
    if (error) g_error_free(error);
  }
  g_signal_connect(st.app, "activate", G_CALLBACK(State::OnActivate), &st);
  g_signal_connect(st.app, "shutdown", G_CALLBACK(State::OnShutdown), &st);
  int status = g_application_run(G_APPLICATION(st.app), 0, nullptr);
  g_object_unref(st.app);
  // Cleared so that a Quit still queued finds no application to act on.
  st.app = nullptr;
  if (status != 0) return Errorf("webshell: the application ended with status %d", status);
  return Ok();
}

// Can be called from any thread; it returns at once and the loop ends later. Before Run has
// created the application, or after it ended, a posted Quit does nothing.
void Shell::Quit() {
  PostToMain([weak = std::weak_ptr<State>(state_)] {
    auto st = weak.lock();
    if (st && st->app) g_application_quit(G_APPLICATION(st->app));
  });
}

void Shell::Present(const std::string& activation_token) {
  PostToMain([weak = std::weak_ptr<State>(state_), activation_token] {
    auto st = weak.lock();
    if (!st || !st->window) return;
    if (!activation_token.empty()) {
      // The token has to be set before the window is presented, since that is when the desktop
      // decides whether to give it focus.
      gtk_window_set_startup_id(GTK_WINDOW(st->window), activation_token.c_str());
    }
    gtk_window_present(GTK_WINDOW(st->window));
  });
}

// A plain bool that Run writes, so read it after Run has returned.
bool Shell::HandedOver() const { return state_->handed_over; }

// Goes through the same delete-event as the close button, so hide_on_close can turn it into
// hiding.
void Shell::CloseWindow() {
  PostToMain([weak = std::weak_ptr<State>(state_)] {
    auto st = weak.lock();
    if (st && st->window) gtk_window_close(GTK_WINDOW(st->window));
  });
}

void Shell::Reload() {
  PostToMain([weak = std::weak_ptr<State>(state_)] {
    auto st = weak.lock();
    if (st && st->view) webkit_web_view_reload(st->view);
  });
}

void Shell::Post(std::function<void()> fn) { PostToMain(std::move(fn)); }

// Unlike its neighbours this does not post: it reads the view directly and has to be called on the
// main thread. Without a view, done runs before this returns; otherwise it runs later from the
// main loop.
void Shell::Snapshot(std::function<void(Result<Image>)> done) {
  if (!state_->view) {
    done(Errorf("webshell: snapshot: no window"));
    return;
  }
  webkit_web_view_get_snapshot(state_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, OnSnapshot,
                               new SnapshotCall{std::move(done)});
}

FileDialog* Shell::Files() { return files_.get(); }

// Shows the dialog on the main thread and blocks the caller until an answer or a cancelled
// context. Calling it on the main thread would deadlock, because the posted function that opens
// the dialog could not run.
Result<std::vector<std::string>> GtkFileDialog::OpenFiles(const Context& ctx,
                                                          const OpenFilesOptions& options) {
  auto call = std::make_shared<DialogCall>();
  PostToMain([weak = state_, call, options] {
    auto st = weak.lock();
    if (!st || !st->window) {
      call->Finish(Errorf("webshell: no window for the file dialog"));
      return;
    }
    GtkFileChooserAction action =
        options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), GTK_WINDOW(st->window),
                                                    action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    gtk_file_chooser_set_create_folders(chooser, options.create_folders);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!options.start_folder.empty()) {
      gtk_file_chooser_set_current_folder(chooser, options.start_folder.c_str());
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // If the window is destroyed, the dialog goes too, and OnDialogDestroy releases the waiting
    // caller.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect_data(dialog, "response", G_CALLBACK(OnDialogResponse), new DialogRef{call},
                          FreeDialogRef, GConnectFlags(0));
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(OnDialogDestroy), new DialogRef{call},
                          FreeDialogRef, GConnectFlags(0));
    call->dialog = dialog;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });

  // Taking the mutex before notifying keeps the cancellation from slipping in between the waiter's
  // check and its sleep, where the wake-up would be lost. The hook is declared before the lock, so
  // on return the mutex is released before the hook is destroyed.
  CancelHook hook = ctx.OnCancel([call] {
    std::lock_guard l(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock l(call->mu);
  call->cv.wait(l, [&] { return call->done || ctx.Done(); });
  // An answer that is already there is returned even if the context was cancelled at the same
  // time.
  if (call->done) return std::move(call->answer);
  l.unlock();
  // The caller gave up: the dialog goes too.
  PostToMain([call] {
    // Runs after the function that opens the dialog, as both are posted in order. A null pointer
    // means it was never opened or has closed already.
    if (call->dialog) gtk_widget_destroy(call->dialog);
  });
  return ctx.Err().error();
}

// Starts a program and does not wait for it. Ok means that it was started; its exit status is not
// reported.
Result<> SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Errorf("webshell: spawn: no program");
  // GLib wants a null-terminated array of mutable pointers. They borrow argv's strings, which need
  // to last just for the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself.
  gboolean ok =
      g_spawn_async(nullptr, args.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, &error);
  if (!ok) {
    Error err = Errorf("webshell: spawn %s: %s", argv[0], error ? error->message : "failed");
    if (error) g_error_free(error);
    return err;
  }
  return Ok();
}

}  // namespace vostrel::webshell

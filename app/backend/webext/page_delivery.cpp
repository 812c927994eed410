// Loaded by WebKit into each web process of the shell. It hands the shell's deliveries of
// events to the page's binding with the output bytes as a Uint8Array: they come as the
// bytes they are and are copied once, never turned into text and back on the way in.
// It also sets how the web process's script engine collects its garbage.
#include "webext/page_delivery.hpp"

#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

using namespace quorvel::app::webext;

// The app's origin, from the shell: a page from anywhere else is handed nothing.
gchar* g_origin = nullptr;

bool from_app(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  return g_origin != nullptr && uri != nullptr && std::strncmp(uri, g_origin, std::strlen(g_origin)) == 0;
}

// The binding's `_d` of the page's main frame, or null before the binding is in.
JSCValue* binding_deliver(JSCContext* js) {
  JSCValue* bridge = jsc_context_get_value(js, "__QUORVEL__");
  JSCValue* deliver = nullptr;
  if (jsc_value_is_object(bridge)) deliver = jsc_value_object_get_property(bridge, "_d");
  g_object_unref(bridge);
  if (deliver != nullptr && !jsc_value_is_function(deliver)) g_clear_object(&deliver);
  return deliver;
}

// Each page's main-frame script context, kept on the page as its window object is made:
// WebKit no longer hands out a page's main frame on request.
constexpr char kMainContext[] = "quorvel-main-context";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kMainContext, webkit_frame_get_js_context_for_script_world(frame, world),
                         g_object_unref);
}

void deliver(WebKitWebPage* page, GVariant* params) {
  if (!from_app(page)) return;
  auto* js = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kMainContext));
  if (js == nullptr) return;
  if (JSCValue* d = binding_deliver(js)) {
    const char* batch = nullptr;
    g_variant_get_child(params, 0, "&s", &batch);
    GVariant* bytes = g_variant_get_child_value(params, 1);
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    // Copied into a buffer of the page's own heap: one over the message's memory
    // (an ArrayBuffer made without a copy) left the page's later script results
    // unreadable to the shell ("Unsupported result type").
    JSCValue* view = jsc_value_new_typed_array(js, JSC_TYPED_ARRAY_UINT8, size);
    if (size > 0) std::memcpy(jsc_value_typed_array_get_data(view, nullptr), data, size);
    g_variant_unref(bytes);
    JSCValue* result = jsc_value_function_call(d, G_TYPE_STRING, batch, JSC_TYPE_VALUE, view, G_TYPE_NONE);
    if (JSCException* e = jsc_context_get_exception(js)) {
      g_warning("event delivery failed: %s", jsc_exception_get_message(e));
      jsc_context_clear_exception(js);
    }
    g_clear_object(&result);
    g_object_unref(view);
    g_object_unref(d);
  }
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kDeliverMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE(kDeliverParameters))) deliver(page, params);
  // Answered whatever became of it: the shell counts its deliveries in flight.
  webkit_user_message_send_reply(message, webkit_user_message_new(kDeliveredMessage, nullptr));
  return TRUE;
}

// A terminal flood makes a few hundred MiB a second of short-lived objects in the
// page. When it collects that often, the engine lets its young generation grow to eight
// times its size, and its heap grow to about four times what it keeps: the web process
// grew by 300 to 400 MiB during a 20 s flood, and gave it back only afterwards. Collected
// at the young generation's own size, and with the heap let grow to twice what it keeps,
// the same flood grows it by about 60 to 90 MiB and runs as fast.
void bound_garbage() {
  if (!jsc_options_set_double("maxEdenSizeForRateLimitingMultiplier", 1.0) ||
      !jsc_options_set_double("heapGrowthMaxIncrease", 1.0)) {
    g_warning("the script engine's collector could not be bounded");
  }
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  bound_garbage();
  auto* v = const_cast<GVariant*>(user_data);
  if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) g_origin = g_variant_dup_string(v, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}

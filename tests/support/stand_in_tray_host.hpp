#pragma once
// A stand-in tray host for tests on a private session bus, used by the desktop test programs
// and by the tray_host tool that the browser tests drive.
#include <gio/gio.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

// A tray host on the session bus: it owns org.kde.StatusNotifierWatcher, records the icons that
// register and every status they announce, and reads and clicks the live icon's menu. Its bus
// work runs on a thread of its own.
class StandInTrayHost {
 public:
  // An icon as registered: the unique bus name that called RegisterStatusNotifierItem and the
  // object path of its item.
  struct Item {
    std::string sender;
    std::string path;
  };

  explicit StandInTrayHost(const std::string& bus_address) {
    std::promise<bool> ready;
    auto ready_future = ready.get_future();
    // ready lives on this stack; serve touches it only up to set_value, which happens before get
    // returns, so the reference stays valid.
    thread_ = std::thread([this, bus_address, &ready] { serve(bus_address, ready); });
    if (!ready_future.get()) {
      // The destructor does not run when the constructor throws, so the thread is stopped and
      // joined here; destroying a joinable std::thread would end the program.
      stop();
      throw std::runtime_error("the stand-in tray host could not start");
    }
  }
  ~StandInTrayHost() { stop(); }
  StandInTrayHost(const StandInTrayHost&) = delete;
  StandInTrayHost& operator=(const StandInTrayHost&) = delete;

  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can use it while the bus thread keeps
    // appending.
    return items_;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  // A property of the live icon (the last registered: an ended program's icon stays listed), or
  // none.
  GVariant* item_property(const char* name) {
    // Uses the latest registration; with no icon registered there is nothing to ask.
    auto all = items();
    if (all.empty()) return nullptr;
    // Properties.Get with a 5000 ms timeout; the result is null on any failure or timeout.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, all.back().sender.c_str(), all.back().path.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // Unpacking (v) hands over a new reference, which the caller must unref.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string item_text_property(const char* name) {
    GVariant* v = item_property(name);
    if (v == nullptr) return {};
    // Only string and object-path values yield text, so a Menu path is readable here; any other
    // type or a missing property gives an empty string.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    return out;
  }

  // The icon's menu as (id, label) pairs, from its dbusmenu layout.
  std::vector<std::pair<int, std::string>> menu() {
    std::vector<std::pair<int, std::string>> out;
    auto all = items();
    const std::string menu_path = item_text_property("Menu");
    if (all.empty() || menu_path.empty()) return out;
    // GetLayout from the root (id 0) at full depth, with an empty name list, asks for all
    // properties.
    const gchar* no_names[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, all.back().sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
        "GetLayout", g_variant_new("(ii^as)", 0, -1, no_names), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (reply == nullptr) return out;
    // The reply is (revision, layout); the layout is (id, properties, children), and each child is
    // a boxed variant of the same shape. Only the root's direct children are listed.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      std::string text;
      // The label is borrowed from props and copied into text before props is released; a missing
      // label gives an empty text.
      if (g_variant_lookup(props, "label", "&s", &label)) text = label;
      bool visible = true;
      gboolean v = TRUE;
      // Entries marked invisible are left out; an entry with no visible property counts as shown.
      if (g_variant_lookup(props, "visible", "b", &v)) visible = v != FALSE;
      if (visible) out.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  // Clicks the menu entry with that label; false when there is none or the call fails.
  bool click(const std::string& label) {
    auto all = items();
    const std::string menu_path = item_text_property("Menu");
    // The first entry whose label matches exactly is clicked; with no icon registered menu() is
    // empty, so all.back() is never reached.
    for (const auto& [id, text] : menu()) {
      if (text != label) continue;
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, all.back().sender.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
          "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply == nullptr) return false;
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // Made the thread default before the connection is opened and the object and signal are
    // registered, so their callbacks are dispatched by this thread's loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = connection_ != nullptr;
    if (ok) {
      static const char* kXml =
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
          "direction='in'/></method>"
          "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' "
          "direction='in'/></method>"
          "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "<property name='ProtocolVersion' type='i' access='read'/>"
          "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
          "<signal name='StatusNotifierHostRegistered'/>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      // Method calls go to on_call and property reads to on_get; no property setter is offered.
      static const GDBusInterfaceVTable vtable = {
          &StandInTrayHost::on_call, &StandInTrayHost::on_get, nullptr, {}};
      ok = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                             info->interfaces[0], &vtable, this, nullptr,
                                             nullptr) != 0;
      g_dbus_node_info_unref(info);
      // NewStatus from any sender and any path on the item interface goes to on_status.
      g_dbus_connection_signal_subscribe(connection_, nullptr, "org.kde.StatusNotifierItem",
                                         "NewStatus", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         &StandInTrayHost::on_status, this, nullptr);
      // Owned only after the object is there, so an icon that sees the name can register.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 result = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      ok = ok && result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }
    // Reports the outcome before blocking in the loop, so the constructor is released whether or
    // not the start worked; the loop runs only on success.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    // Teardown undoes the setup in reverse order, also when the connection was never made.
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void stop() {
    // A second call, after the join, returns here.
    if (!thread_.joinable()) return;
    if (loop_ != nullptr) {
      GMainLoop* loop = loop_;
      // Quitting is queued on the bus thread's context rather than called here, so the loop stops
      // from its own thread; join then waits for serve's teardown.
      g_main_context_invoke(
          context_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    }
    thread_.join();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StandInTrayHost*>(data);
    // Only item registrations are recorded; every call, RegisterStatusNotifierHost included, gets
    // an empty reply.
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      Item item{sender, "/StatusNotifierItem"};
      // The service argument may be an object path, in which case the sender's unique name stands
      // for the service; otherwise the default item path is kept. A repeated registration is
      // appended again.
      if (service != nullptr && service[0] == '/') item.path = service;
      {
        std::lock_guard lock(self->mutex_);
        self->items_.push_back(item);
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StandInTrayHost*>(data);
    const std::string_view p = property;
    // The host is always reported as present, and the protocol version as 0.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other property, here RegisteredStatusNotifierItems, lists each icon as sender followed
    // by path: :1.5 with /StatusNotifierItem gives :1.5/StatusNotifierItem.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const Item& i : self->items_) g_variant_builder_add(&b, "s", (i.sender + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  static void on_status(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<StandInTrayHost*>(data);
    const gchar* status = nullptr;
    // Signals that do not carry one string are ignored; statuses from every icon are kept, in
    // arrival order.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
    g_variant_get(params, "(&s)", &status);
    std::lock_guard lock(self->mutex_);
    self->statuses_.emplace_back(status);
  }

  std::thread thread_;
  // Created on the bus thread inside serve; other threads use them only after readiness is
  // reported.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards items_ and statuses_, which the bus thread's callbacks write and the caller's thread
  // reads.
  std::mutex mutex_;
  std::vector<Item> items_;
  std::vector<std::string> statuses_;
};

}  // namespace velmora::testing

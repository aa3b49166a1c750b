#!/usr/bin/python3
"""What a desktop offers its applications on the session bus, one part at a time.

  desktop_services.py notifications   a notification server: prints "ready", then
                                             "notify <summary>" for every notification posted
  desktop_services.py                 a status-notifier watcher and host (a tray)

The tray prints "ready" once it owns its name. For each item that registers it reads the
item's properties and its menu as a tray would, then prints "item <service> <icon name>
<menu labels joined by |>", flushing each line."""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items = []


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if not service.startswith("/"):
            name = service
        else:
            name = sender + service
        items.append(name)
        invocation.return_value(None)
        connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
        GLib.idle_add(read_item, connection, sender, service if service.startswith("/") else "/StatusNotifierItem",
                      name)
        return
    invocation.return_value(None)


def labels(layout):
    _, props, children = layout
    out = [props["label"]] if "label" in props else []
    for child in children:
        out += labels(child)
    return out


def read_item(connection, owner, path, name):
    props = connection.call_sync(owner, path, "org.freedesktop.DBus.Properties", "GetAll",
                                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                 Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    menu = props.get("Menu", "/")
    layout = connection.call_sync(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                                  GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                                  None).unpack()[1]
    connection.call_sync(owner, menu, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), None,
                         Gio.DBusCallFlags.NONE, 5000, None)
    print("item %s %s %s" % (name, props.get("IconName", ""), "|".join(labels(layout))), flush=True)
    return False


def on_get(connection, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)


def on_name(connection, name):
    print("ready", flush=True)


NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

posted = [0]


def on_notification_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        posted[0] += 1
        print("notify " + params.unpack()[3], flush=True)
        invocation.return_value(GLib.Variant("(u)", (posted[0],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("test", "test", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_notification_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
    connection.register_object("/org/freedesktop/Notifications", info, on_notification_call, None, None)


if sys.argv[1:] == ["notifications"]:
    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_notification_bus, on_name, lambda c, n: sys.exit(1))
else:
    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus,
                     on_name, lambda c, n: sys.exit(1))
GLib.MainLoop().run()

#!/usr/bin/python3
"""A desktop's tray side on a private session bus: the StatusNotifierWatcher that items register
with, and a host that reads an item's properties and dbusmenu layout and clicks it.

Usage: sni_watcher.py BUS_ADDRESS

Prints "ready" once the watcher's name is owned and "registered <service>" for every item that
registers. Reads commands from standard input, one per line, answering each with one line:
  props             the item's properties as JSON
  layout            the item's menu (GetLayout of the root, all levels) as JSON:
                    [{"id": 1, "type": "standard", "label": "...", "enabled": true}, ...]
  activate          Activate(0, 0) on the item, then "ok" (or "error <name>")
  context           ContextMenu(0, 0), then "ok"
  click LABEL       the dbusmenu "clicked" event on the entry with that label, then "ok"
  click-id ID       the same by id; "error <name>" when the item refuses it
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def plain(value):
    """dbus-python values as JSON values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    return value


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item may name itself by bus name or by object path on its own connection.
        if service.startswith("/"):
            entry = (sender, service)
        else:
            entry = (service, "/StatusNotifierItem")
        self.items.append(entry)
        print("registered " + entry[0], flush=True)
        self.StatusNotifierItemRegistered(entry[0])

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)  # noqa: F841 (held for the run)
    loop = GLib.MainLoop()

    def item():
        service, path = watcher.items[-1]
        return bus.get_object(service, path)

    def menu():
        obj = item()
        path = obj.Get(ITEM, "Menu", dbus_interface=PROPS)
        return bus.get_object(watcher.items[-1][0], path)

    def entries():
        _, layout = menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        out = []
        for child in layout[2]:
            props = plain(child[1])
            out.append({
                "id": int(child[0]),
                "type": props.get("type", "standard"),
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
            })
        return out

    def answer(line):
        words = line.split(" ", 1)
        command = words[0]
        try:
            if command == "props":
                props = plain(item().GetAll(ITEM, dbus_interface=PROPS))
                pixmaps = props.pop("IconPixmap", [])
                props["IconPixmapSizes"] = [[p[0], p[1], len(p[2])] for p in pixmaps]
                props["IconPixmapFirstPixel"] = pixmaps[0][2][:4] if pixmaps else []
                return json.dumps(props)
            if command == "layout":
                return json.dumps(entries())
            if command == "activate":
                item().Activate(0, 0, dbus_interface=ITEM)
                return "ok"
            if command == "context":
                item().ContextMenu(0, 0, dbus_interface=ITEM)
                return "ok"
            if command == "click":
                ids = [e["id"] for e in entries() if e["label"] == words[1]]
                if not ids:
                    return "error no entry " + words[1]
                menu().Event(ids[0], "clicked", dbus.String("", variant_level=1),
                             dbus.UInt32(0), dbus_interface=MENU)
                return "ok"
            if command == "click-id":
                menu().Event(int(words[1]), "clicked", dbus.String("", variant_level=1),
                             dbus.UInt32(0), dbus_interface=MENU)
                return "ok"
            return "error unknown command"
        except dbus.DBusException as error:
            return "error " + error.get_dbus_name()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        print(answer(line.strip()), flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()

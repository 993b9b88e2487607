#!/usr/bin/python3
"""A BlueZ stand-in with scripted LE peripherals, on a private D-Bus bus.

Starts its own dbus-daemon, claims org.bluez there with python-dbusmock's bluez5 template
(object manager and adapters), and adds devices that behave as the BlueZ D-Bus API describes
them: Device1 objects appear when a discovery whose filter they pass starts, Connect brings
the link up and resolves the GATT services (GattService1, GattCharacteristic1) shortly after,
and a characteristic that is notifying answers a write with type "request" by value changes
(PropertiesChanged "Value").

Usage: bluez_peripheral.py '<json config>'. Prints "ADDRESS <bus address>" once ready and runs
until its standard input closes.

Config:
  {"adapters": [{"name": "hci0", "powered": true}],
   "devices": [{"address": "0A:1B:2C:3D:4E:5F", "name": "Kelvo" or null, "rssi": -50 or null,
                "uuids": ["..."],                       # advertised services
                "services": [{"uuid": "...", "characteristics": ["...", ...]}],
                "connect_errors": ["org.bluez.Error.Failed|message", ...],  # one per Connect
                "write_error": "org.bluez.Error.NotPermitted|message",
                "values": {"<characteristic uuid>": "text"},  # what ReadValue gives at first
                "replies": {"<characteristic uuid>": <reply>}}]}

A reply to a write is one of
  {"echo_prefix": "OK:"}                 the prefix and the written bytes, in one notification
  {"chunks_hex": ["5b", "5d"]}           these notifications
  {"chunks": ["[", "]"]}                 the same, given as text
  {"by_request": {"<written text>": <reply>, ...}, "otherwise": <reply>}
                                         chosen by what was written; no "otherwise": silence
A characteristic without a reply keeps what is written to it, and ReadValue gives it back.
"""

import json
import os
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import dbusmock
from dbusmock import mockobject

DEVICE_IFACE = 'org.bluez.Device1'
ADAPTER_IFACE = 'org.bluez.Adapter1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
OBJECT_MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'


def dbus_error(text):
    name, _, message = text.partition('|')
    return dbus.exceptions.DBusException(message, name=name)


def reply_chunks(reply, written):
    """The notifications that answer `written` (bytes), as a list of bytes."""
    if 'by_request' in reply:
        chosen = reply['by_request'].get(written.decode('utf-8', 'replace'), reply.get('otherwise'))
        return [] if chosen is None else reply_chunks(chosen, written)
    if 'echo_prefix' in reply:
        return [reply['echo_prefix'].encode() + written]
    if 'chunks' in reply:
        return [c.encode() for c in reply['chunks']]
    return [bytes.fromhex(c) for c in reply['chunks_hex']]


class Peripheral:
    def __init__(self, root, adapter_path, config):
        self.root = root
        self.config = config
        self.address = config['address']
        self.path = adapter_path + '/dev_' + self.address.replace(':', '_').upper()
        self.adapter_path = adapter_path
        self.uuids = [u.lower() for u in config.get('uuids', [])]
        self.connect_errors = list(config.get('connect_errors', []))
        self.gatt_paths = []
        self.object = None

    def passes(self, uuid_filter):
        return not uuid_filter or any(u in self.uuids for u in uuid_filter)

    def appear(self):
        if self.object is not None:
            return
        props = {
            'Address': dbus.String(self.address),
            'AddressType': dbus.String('random'),
            'Alias': dbus.String(self.config.get('name') or self.address.replace(':', '-')),
            'Adapter': dbus.ObjectPath(self.adapter_path),
            'UUIDs': dbus.Array(self.uuids, signature='s'),
            'Paired': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
        }
        if self.config.get('name') is not None:
            props['Name'] = dbus.String(self.config['name'])
        if self.config.get('rssi') is not None:
            props['RSSI'] = dbus.Int16(self.config['rssi'])
        self.root.AddObject(self.path, DEVICE_IFACE, props, [
            ('Connect', '', '', lambda obj: self.connect()),
            ('Disconnect', '', '', lambda obj: self.disconnect()),
        ])
        self.object = mockobject.objects[self.path]
        self.root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                             [dbus.ObjectPath(self.path), {DEVICE_IFACE: props}])

    def connect(self):
        if self.connect_errors:
            raise dbus_error(self.connect_errors.pop(0))
        if self.object.Get(DEVICE_IFACE, 'Connected'):
            raise dbus.exceptions.DBusException('Already Connected',
                                                name='org.bluez.Error.AlreadyConnected')
        self.object.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
        # BlueZ resolves the services after the link is up, not within Connect.
        GLib.idle_add(self.resolve_services)

    def resolve_services(self):
        handle = 0x10
        for service in self.config.get('services', []):
            service_path = f'{self.path}/service{handle:04x}'
            handle += 1
            props = {'UUID': dbus.String(service['uuid']), 'Primary': dbus.Boolean(True),
                     'Device': dbus.ObjectPath(self.path)}
            self.add_gatt(service_path, SERVICE_IFACE, props, [])
            for char_uuid in service.get('characteristics', []):
                char_path = f'{service_path}/char{handle:04x}'
                handle += 1
                self.add_characteristic(char_path, service_path, char_uuid)
        self.object.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
        return False

    def add_gatt(self, path, interface, props, methods):
        self.root.AddObject(path, interface, props, methods)
        self.gatt_paths.append(path)
        self.root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                             [dbus.ObjectPath(path), {interface: props}])

    def add_characteristic(self, path, service_path, uuid):
        props = {'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(service_path),
                 'Flags': dbus.Array(['read', 'write', 'notify'], signature='s'),
                 'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False)}
        reply = self.config.get('replies', {}).get(uuid)
        stored = [self.config.get('values', {}).get(uuid, '').encode()]

        def start_notify(obj):
            obj.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(True)})

        def stop_notify(obj):
            obj.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(False)})

        def read_value(obj, _options):
            return dbus.Array(list(stored[0]), signature='y')

        def write_value(obj, value, options):
            if 'write_error' in self.config:
                raise dbus_error(self.config['write_error'])
            if options.get('type') != 'request':
                raise dbus.exceptions.DBusException('Write without response not supported',
                                                    name='org.bluez.Error.NotSupported')
            written = bytes(value)
            if reply is None:
                stored[0] = written
                return
            chunks = reply_chunks(reply, written)
            # The acknowledgement goes out first; the answer follows as value changes.
            GLib.idle_add(lambda: self.notify(obj, chunks))

        self.add_gatt(path, CHAR_IFACE, props, [
            ('StartNotify', '', '', start_notify),
            ('StopNotify', '', '', stop_notify),
            ('ReadValue', 'a{sv}', 'ay', read_value),
            ('WriteValue', 'aya{sv}', '', write_value),
        ])

    def notify(self, obj, chunks):
        if obj.Get(CHAR_IFACE, 'Notifying'):
            for chunk in chunks:
                obj.UpdateProperties(CHAR_IFACE, {'Value': dbus.Array(list(chunk), signature='y')})
        return False

    def disconnect(self):
        if not self.object.Get(DEVICE_IFACE, 'Connected'):
            raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
        for path in reversed(self.gatt_paths):
            interface = CHAR_IFACE if '/char' in path else SERVICE_IFACE
            self.root.RemoveObject(path)
            self.root.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                 [dbus.ObjectPath(path), [interface]])
        self.gatt_paths = []
        self.object.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(False),
                                                    'ServicesResolved': dbus.Boolean(False)})


def main():
    config = json.loads(sys.argv[1])
    daemon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbusmock.testcase.DBusTestCase.get_dbus(system_bus=True)
    bus_name = dbus.service.BusName('org.bluez', bus, do_not_queue=True)
    root = mockobject.DBusMockObject(bus_name, '/', OBJECT_MANAGER_IFACE, {}, os.devnull, True)
    mockobject.objects['/'] = root
    root.AddTemplate('bluez5', {})

    peripherals = {}
    for adapter in config.get('adapters', []):
        path = root.AddAdapter(adapter['name'], 'orvik-test')
        adapter_object = mockobject.objects[path]
        adapter_object.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(adapter.get('powered', True))
        peripherals[path] = [Peripheral(root, path, d) for d in config.get('devices', [])
                             if d.get('adapter', adapter['name']) == adapter['name']]

        def set_filter(obj, discovery_filter):
            obj.uuid_filter = [str(u).lower() for u in discovery_filter.get('UUIDs', [])]

        def start_discovery(obj):
            if not obj.Get(ADAPTER_IFACE, 'Powered'):
                raise dbus.exceptions.DBusException('Resource Not Ready',
                                                    name='org.bluez.Error.NotReady')
            obj.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})
            for peripheral in peripherals[obj.path]:
                if peripheral.passes(getattr(obj, 'uuid_filter', [])):
                    peripheral.appear()

        def stop_discovery(obj):
            obj.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})

        adapter_object.AddMethods(ADAPTER_IFACE, [
            ('SetDiscoveryFilter', 'a{sv}', '', set_filter),
            ('StartDiscovery', '', '', start_discovery),
            ('StopDiscovery', '', '', stop_discovery),
        ])

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda *_: (loop.quit(), False)[1])
    print('ADDRESS ' + address, flush=True)
    try:
        loop.run()
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == '__main__':
    main()

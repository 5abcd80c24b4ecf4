#!/usr/bin/python3
"""Starts the owner's desktop services on private D-Bus buses and keeps them
until its standard input ends.

    owner_services.py DIR [--keyring] [--notifications=CAPS] [--fprintd[=no-device]]

  --keyring             a session bus with gnome-keyring's Secret Service, its
                        "login" collection created and unlocked
  --notifications=CAPS  a session bus with a notification server (dbusmock)
                        advertising the comma-separated capabilities CAPS
  --fprintd             a private system bus with a polkit stand-in and the real
                        fprintd over libfprint's virtual device; "no-device"
                        starts fprintd without one

Prints NAME=value lines for the environment of the programs under test, then
"ready". Then reads one command per line and answers each with one line,
"ok [json]" or "error <why>":

  keyring lock | keyring unlock
  keyring find SERVICE ACCOUNT     every item with these two attributes (any
                                   schema): [{"locked": bool, "secret": hex}]
  keyring delete SERVICE ACCOUNT   deletes them, as the owner would in a
                                   keyring manager
  fprint enroll FINGER PRINT       enrols FINGER with the virtual print PRINT
  fprint send COMMAND...           sends COMMAND to the virtual device once it is
                                   claimed (e.g. "SCAN p1", "RETRY 0")
  fprint calls                     the methods called on fprintd's devices so far,
                                   in order, by clients other than this script
                                   (seen by dbus-monitor): ["Claim", ...]
  notify action ID KEY             the server says action KEY was invoked on ID
  notify closed ID REASON          the server says ID was closed
  notify calls                     the Notify and CloseNotification calls so far

Every daemon is a child of this process: at the end of its input (also when
the test that started it dies) it stops them all, reaps them and removes
nothing it did not make. Run with /usr/bin/python3 (python3-dbus, dbusmock).
"""

import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

START_LIMIT = 10.0   # seconds for a daemon to take its name
CLAIM_LIMIT = 10.0   # seconds for the virtual device to be claimed
STOP_GRACE = 2.0     # seconds between SIGTERM and SIGKILL

SECRETS = 'org.freedesktop.secrets'
SECRETS_PATH = '/org/freedesktop/secrets'
SECRET_SERVICE = 'org.freedesktop.Secret.Service'
LOGIN = '/org/freedesktop/secrets/collection/login'
KEYRING_INTERNAL = 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface'
NOTIFICATIONS = 'org.freedesktop.Notifications'
NOTIFICATIONS_PATH = '/org/freedesktop/Notifications'
MOCK = 'org.freedesktop.DBus.Mock'
POLKIT = 'org.freedesktop.PolicyKit1'
POLKIT_PATH = '/org/freedesktop/PolicyKit1/Authority'
FPRINT = 'net.reactivated.Fprint'
FPRINT_MANAGER = '/net/reactivated/Fprint/Manager'
FPRINT_DEVICE = 'net.reactivated.Fprint.Device'
FPRINT_ACTIONS = ['net.reactivated.fprint.device.verify', 'net.reactivated.fprint.device.enroll']

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Failed(Exception):
    pass


def start_time(pid):
    """The kernel start time of pid, so that a reused pid is never signalled."""
    try:
        with open(f'/proc/{pid}/stat') as stat:
            return stat.read().rsplit(')', 1)[1].split()[19]
    except (OSError, IndexError):
        return None


class Services:
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.children = []  # (name, Popen, start time)
        self.env = {
            'PATH': '/usr/bin:/bin',
            'HOME': os.path.join(self.dir, 'home'),
            'XDG_RUNTIME_DIR': os.path.join(self.dir, 'run'),
            'LANG': 'C.UTF-8',
        }
        for private in (self.env['HOME'], self.env['XDG_RUNTIME_DIR']):
            os.makedirs(private, mode=0o700, exist_ok=True)
        self.exported = {}
        self.session = None
        self.system = None
        self.keyring_password = None
        self.device_socket = None
        self.monitor_log = None
        self.own_name = None

    # ---- processes ----

    def spawn(self, name, argv, env, stdin=subprocess.DEVNULL, pass_fds=()):
        log = open(os.path.join(self.dir, name + '.log'), 'ab')
        child = subprocess.Popen(argv, env=env, stdin=stdin, stdout=log, stderr=log,
                                 pass_fds=pass_fds, start_new_session=True)
        log.close()
        self.children.append((name, child, start_time(child.pid)))
        return child

    def stop(self):
        alive = [(n, c, t) for n, c, t in self.children if c.poll() is None]
        for _, child, started in alive:
            if start_time(child.pid) == started:
                child.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + STOP_GRACE
        for _, child, _ in alive:
            try:
                child.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        self.children = []

    def bus(self, kind):
        directory = os.path.join(self.dir, kind + '-bus')
        os.makedirs(directory, mode=0o700, exist_ok=True)
        config = os.path.join(self.dir, kind + '.conf')
        with open(config, 'w') as out:
            out.write(BUS_CONFIG.format(kind=kind, dir=directory))
        read, write = os.pipe()
        self.spawn(kind + '-bus', ['dbus-daemon', '--config-file=' + config, '--nofork',
                                   f'--print-address={write}'], self.env, pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as pipe:
            address = pipe.readline().strip()
        if not address:
            raise Failed(f'the {kind} bus did not start')
        return address

    def wait_for_name(self, connection, name, child):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if connection.name_has_owner(name):
                return
            if child.poll() is not None:
                raise Failed(f'{name} ended with status {child.returncode}')
            time.sleep(0.02)
        raise Failed(f'{name} did not appear')

    # ---- start-up ----

    def start_session(self):
        if self.session is None:
            address = self.bus('session')
            self.env['DBUS_SESSION_BUS_ADDRESS'] = address
            self.exported['DBUS_SESSION_BUS_ADDRESS'] = address
            self.session = dbus.bus.BusConnection(address)

    def start_keyring(self):
        self.start_session()
        self.keyring_password = secrets.token_hex(16)
        # Unlocked from standard input; no DISPLAY, so no prompter window.
        child = self.spawn('keyring', ['gnome-keyring-daemon', '--foreground', '--unlock',
                                       '--components=secrets'], self.env, stdin=subprocess.PIPE)
        child.stdin.write(self.keyring_password.encode())
        child.stdin.close()
        self.wait_for_name(self.session, SECRETS, child)
        # The login collection exists once the daemon has read the password.
        deadline = time.monotonic() + START_LIMIT
        service = dbus.Interface(self.session.get_object(SECRETS, SECRETS_PATH), SECRET_SERVICE)
        while service.ReadAlias('default') != LOGIN:
            if time.monotonic() > deadline:
                raise Failed('the login collection did not appear')
            time.sleep(0.02)

    def start_notifications(self, capabilities):
        self.start_session()
        parameters = json.dumps({'capabilities': ' '.join(capabilities)})
        child = self.spawn('notifications', [sys.executable, '-m', 'dbusmock', '--template',
                                             'notification_daemon', '-p', parameters], self.env)
        self.wait_for_name(self.session, NOTIFICATIONS, child)

    def start_fprintd(self, with_device):
        address = self.bus('system')
        self.env['DBUS_SYSTEM_BUS_ADDRESS'] = address
        self.exported['DBUS_SYSTEM_BUS_ADDRESS'] = address
        self.system = dbus.bus.BusConnection(address)
        polkit = self.spawn('polkit', [sys.executable, '-m', 'dbusmock', '--system', '--template',
                                       'polkitd'], self.env)
        self.wait_for_name(self.system, POLKIT, polkit)
        dbus.Interface(self.system.get_object(POLKIT, POLKIT_PATH), MOCK).SetAllowed(FPRINT_ACTIONS)
        env = dict(self.env, STATE_DIRECTORY=os.path.join(self.dir, 'fprint'))
        os.makedirs(env['STATE_DIRECTORY'], mode=0o700, exist_ok=True)
        if with_device:
            self.device_socket = os.path.join(self.dir, 'virtual-device')
            env['FP_VIRTUAL_DEVICE'] = self.device_socket
            self.exported['FP_VIRTUAL_DEVICE'] = self.device_socket
        child = self.spawn('fprintd', ['/usr/libexec/fprintd', '--no-timeout'], env)
        self.wait_for_name(self.system, FPRINT, child)
        # Every call on a device, for tests that must know what a program
        # asked of the reader. The monitor is ready once it has printed the
        # bus's first signal to it.
        monitor = self.spawn('fprint-monitor', [
            'dbus-monitor', '--address', address,
            f"type='method_call',interface='{FPRINT_DEVICE}'"], self.env)
        self.monitor_log = os.path.join(self.dir, 'fprint-monitor.log')
        deadline = time.monotonic() + START_LIMIT
        while os.path.getsize(self.monitor_log) == 0:
            if monitor.poll() is not None or time.monotonic() > deadline:
                raise Failed('dbus-monitor did not start')
            time.sleep(0.02)
        self.own_name = self.system.get_unique_name()

    # ---- commands ----

    def keyring(self, words):
        service = dbus.Interface(self.session.get_object(SECRETS, SECRETS_PATH), SECRET_SERVICE)
        if words == ['lock']:
            service.Lock([LOGIN])
            return None
        if words == ['unlock']:
            _, session = service.OpenSession('plain', dbus.String('', variant_level=1))
            internal = dbus.Interface(self.session.get_object(SECRETS, SECRETS_PATH),
                                      KEYRING_INTERNAL)
            internal.UnlockWithMasterPassword(
                LOGIN, (session, dbus.ByteArray(b''), dbus.ByteArray(self.keyring_password.encode()),
                        'text/plain'))
            return None
        if len(words) == 3 and words[0] == 'find':
            attributes = {'service': words[1], 'account': words[2]}
            unlocked, locked = service.SearchItems(attributes)
            _, session = service.OpenSession('plain', dbus.String('', variant_level=1))
            found = [{'locked': True, 'secret': None} for _ in locked]
            if unlocked:
                for _, value in service.GetSecrets(unlocked, session).items():
                    found.append({'locked': False, 'secret': bytes(value[2]).hex()})
            return found
        if len(words) == 3 and words[0] == 'delete':
            unlocked, locked = service.SearchItems({'service': words[1], 'account': words[2]})
            if locked:
                raise Failed('the item is locked')
            for path in unlocked:
                dbus.Interface(self.session.get_object(SECRETS, path),
                               'org.freedesktop.Secret.Item').Delete()
            return len(unlocked)
        raise Failed('unknown keyring command')

    def device(self):
        manager = self.system.get_object(FPRINT, FPRINT_MANAGER)
        path = manager.GetDefaultDevice(dbus_interface=FPRINT + '.Manager')
        return dbus.Interface(self.system.get_object(FPRINT, path), FPRINT_DEVICE)

    def send_to_device(self, command, limit=CLAIM_LIMIT):
        # The device listens only while it is claimed; commands queue there.
        deadline = time.monotonic() + limit
        while True:
            try:
                with socket.socket(socket.AF_UNIX) as connection:
                    connection.connect(self.device_socket)
                    connection.sendall(command.encode())
                return
            except (ConnectionRefusedError, FileNotFoundError):
                if time.monotonic() > deadline:
                    raise Failed('the virtual device was never claimed')
                time.sleep(0.02)

    def fprint(self, words):
        if len(words) == 3 and words[0] == 'enroll':
            finger, print_id = words[1], words[2]
            device = self.device()
            outcome = []
            match = self.system.add_signal_receiver(
                lambda result, done: outcome.append((str(result), bool(done))), 'EnrollStatus',
                FPRINT_DEVICE)
            device.Claim('')
            try:
                device.EnrollStart(finger)
                # The device drops a command that arrives before it has read the
                # previous one: one scan, then its status, until done.
                context = GLib.MainContext.default()
                deadline = time.monotonic() + START_LIMIT
                while not (outcome and outcome[-1][1]):
                    seen = len(outcome)
                    self.send_to_device('SCAN ' + print_id)
                    while len(outcome) == seen:
                        if time.monotonic() > deadline:
                            raise Failed('enrolment did not finish')
                        if not context.iteration(False):
                            time.sleep(0.005)
                device.EnrollStop()
            finally:
                match.remove()
                device.Release()
            if outcome[-1][0] != 'enroll-completed':
                raise Failed(outcome[-1][0])
            return None
        if len(words) >= 2 and words[0] == 'send':
            self.send_to_device(' '.join(words[1:]))
            return None
        if words == ['calls']:
            calls = []
            with open(self.monitor_log, errors='replace') as log:
                for line in log:
                    if not line.startswith('method call '):
                        continue
                    fields = dict(f.split('=', 1) for f in line.replace(';', ' ').split()
                                  if '=' in f)
                    if fields.get('sender') != self.own_name and 'member' in fields:
                        calls.append(fields['member'])
            return calls
        raise Failed('unknown fprint command')

    def notify(self, words):
        mock = dbus.Interface(self.session.get_object(NOTIFICATIONS, NOTIFICATIONS_PATH), MOCK)
        if len(words) == 3 and words[0] == 'action':
            mock.EmitSignal(NOTIFICATIONS, 'ActionInvoked', 'us',
                            [dbus.UInt32(int(words[1])), words[2]])
            return None
        if len(words) == 3 and words[0] == 'closed':
            mock.EmitSignal(NOTIFICATIONS, 'NotificationClosed', 'uu',
                            [dbus.UInt32(int(words[1])), dbus.UInt32(int(words[2]))])
            return None
        if words == ['calls']:
            calls = []
            for _, method, args in mock.GetCalls():
                if method in ('Notify', 'CloseNotification'):
                    calls.append({'method': str(method), 'args': plain(args)})
            return calls
        raise Failed('unknown notify command')

    def command(self, line):
        words = line.split()
        if not words:
            raise Failed('empty command')
        handlers = {'keyring': (self.keyring, self.session is not None),
                    'fprint': (self.fprint, self.system is not None),
                    'notify': (self.notify, self.session is not None)}
        handler, started = handlers.get(words[0], (None, False))
        if handler is None or not started:
            raise Failed('unknown command or service not started')
        return handler(words[1:])


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64, int)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    DBusGMainLoop(set_as_default=True)
    services = Services(argv[1])
    # A terminal's hang-up or the test's end reaches us as end of input.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        for option in argv[2:]:
            name, _, value = option.partition('=')
            if name == '--keyring':
                services.start_keyring()
            elif name == '--notifications':
                services.start_notifications([c for c in value.split(',') if c])
            elif name == '--fprintd':
                services.start_fprintd(value != 'no-device')
            else:
                raise Failed('unknown option ' + option)
        for name, value in services.exported.items():
            print(f'{name}={value}')
        print('ready', flush=True)
        for line in sys.stdin:
            try:
                result = services.command(line.strip())
                print('ok' if result is None else 'ok ' + json.dumps(result), flush=True)
            except (Failed, dbus.DBusException) as error:
                print('error ' + ' '.join(str(error).split()), flush=True)
    except (Failed, dbus.DBusException, OSError) as error:
        print('error ' + ' '.join(str(error).split()), flush=True)
        return 1
    finally:
        services.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

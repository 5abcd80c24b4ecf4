#!/usr/bin/python3
"""The demo's approval road with the owner's desktop services on private buses.

    approval_road.py BIN WORK

BIN holds ZelIMessageBridge, zel-chat-fixture and ZelBookingApproval; WORK is
an empty directory. Plays the owner: a text and the GO code in a synthetic
Messages database, the notification's Approve action, the review answered at
a pseudo-terminal and a finger on libfprint's virtual reader; then has
ZelBookingApproval sign the exact action and verify the token.
"""

import fcntl
import hashlib
import json
import os
import pty
import select
import secrets
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HANDLE = '+15555550100'
POLL_INTERVAL = 2.1  # the bridge polls the database at most every two seconds
LIMIT = 30.0


def show(arrow, text):
    print(f'{arrow} {text}', flush=True)


class Services:
    def __init__(self, directory):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, 'owner_services.py'), directory, '--keyring',
             '--notifications=actions,body', '--fprintd'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.env = {}
        for line in self.process.stdout:
            line = line.strip()
            if line == 'ready':
                return
            if '=' not in line:
                raise SystemExit('owner services: ' + line)
            name, value = line.split('=', 1)
            self.env[name] = value
        raise SystemExit('owner services did not start')

    def command(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer.startswith('ok'):
            raise SystemExit(f'{line}: {answer}')
        return json.loads(answer[3:]) if len(answer) > 2 else None

    def close(self):
        self.process.stdin.close()
        self.process.wait()


class TerminalBridge:
    """The bridge in live channel mode, its alerts on a pseudo-terminal."""

    def __init__(self, program, args, env):
        self.master, slave = pty.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen([program] + args, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True,
                                        preexec_fn=take_terminal, pass_fds=(slave,))
        self.slave = slave  # kept open: a terminal nobody holds hangs up

    def ask(self, request):
        line = json.dumps(request, sort_keys=True)
        show('->', line)
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        show('<-', answer)
        return json.loads(answer)

    def answer_alert(self, button):
        screen = b''
        deadline = time.monotonic() + LIMIT
        while not screen.endswith(b']: ') and time.monotonic() < deadline:
            if select.select([self.master], [], [], 0.1)[0]:
                screen += os.read(self.master, 4096)
        for line in screen.decode().replace('\r', '').splitlines():
            show('  |', line)
        show('  |', f'(the owner types) {button}')
        os.write(self.master, (button + '\n').encode())

    def close(self):
        self.process.stdin.close()
        self.process.wait()
        os.close(self.slave)
        os.close(self.master)


def main(bin_dir, work):
    services = Services(os.path.join(work, 'services'))
    try:
        road(bin_dir, work, services)
    finally:
        services.close()


def road(bin_dir, work, services):
    home = os.path.join(work, 'home')
    os.makedirs(os.path.join(home, 'Library', 'Messages'), mode=0o700)
    env = dict(services.env, HOME=home, PATH='/usr/bin:/bin', QX_ZEL_IMESSAGE_LIVE_READ='1')
    bridge_program = os.path.join(bin_dir, 'ZelIMessageBridge')
    fixture_tool = os.path.join(bin_dir, 'zel-chat-fixture')

    show('..', 'the owner enrols a finger on the reader (libfprint virtual device)')
    services.command('fprint enroll right-index-finger owner-print')

    fixture = subprocess.run([fixture_tool, 'create', os.path.join(work, 'fixture')],
                             check=True, capture_output=True, text=True).stdout.strip()
    # The bridge reads "the Messages database"; the demo writes the owner's
    # texts through the marked fixture under its other name.
    os.link(fixture, os.path.join(home, 'Library', 'Messages', 'chat.db'))

    def owner_texts(text):
        show('..', f'the owner texts: {text}')
        subprocess.run([fixture_tool, 'add-message', fixture, '--handle', HANDLE, '--text', text,
                        '--from-me', '--sent-from', HANDLE], check=True, capture_output=True)
        time.sleep(POLL_INTERVAL)

    state = os.path.join(work, 'state')
    paired = subprocess.run([bridge_program, '--own-setup', '--state-dir', state], env=env,
                            input=json.dumps({'handle': HANDLE}), capture_output=True, text=True)
    show('..', f'paired: {paired.stdout.strip()} (the ledger key is in the keyring)')

    bridge = TerminalBridge(bridge_program, ['--stdio', '--state-dir', state], env)
    try:
        bridge.ask({'id': '1', 'method': 'poll'})
        owner_texts('Book dinner for two at Harbor Bistro')
        request = bridge.ask({'id': '2', 'method': 'poll'})['result']['events'][0]['id']
        bridge.ask({'id': '3', 'method': 'claim', 'params': {'id': request}})
        bridge.ask({'id': '4', 'method': 'attach', 'params': {'id': request, 'runID': 'run-1'}})
        action = {
            'taskID': 'run-1', 'provider': 'Harbor Bistro', 'account': 'owner@example.com',
            'destination': 'Table for 2', 'item': 'Dinner', 'schedule': '2026-12-24 19:30',
            'timezone': 'America/New_York', 'totalMinor': 12345, 'currency': 'USD',
            'exposures': [{'kind': 'deposit', 'minor': 2500, 'terms': 'Charged now'},
                          {'kind': 'hold', 'minor': 0, 'terms': 'None'},
                          {'kind': 'cancellation', 'minor': 5000, 'terms': 'Within 24h'},
                          {'kind': 'no_show', 'minor': 12345, 'terms': 'Full'}],
            'terms': 'Deposit applies to the bill.', 'quoteID': 'Q-77',
            'expiresAt': time.time() + 240}
        approval = bridge.ask({'id': '5', 'method': 'prepare',
                               'params': {'id': request, 'action': action}})['result']
        owner_texts('GO ' + approval['code'])
        bridge.ask({'id': '6', 'method': 'poll'})

        posted = [c for c in services.command('notify calls') if c['method'] == 'Notify'][-1]
        show('..', f'the notification: "{posted["args"][3]}" with actions {posted["args"][5]}')
        show('..', 'the owner presses Approve on it')
        services.command('notify action 1 approve')
        bridge.answer_alert('Approve ' + action_amount(approval))
        show('..', 'the owner touches the reader')
        services.command('fprint send SCAN owner-print')
        ready = None
        deadline = time.monotonic() + LIMIT
        while ready != 'ready' and time.monotonic() < deadline:
            time.sleep(0.2)
            status = bridge.ask({'id': '7', 'method': 'status'})['result']
            ready = next(a['state'] for a in status['approvals'] if a['id'] == approval['id'])
        show('..', f'the approval is {ready}; no payment executor is connected, nothing was charged')
    finally:
        bridge.close()

    approval_program = os.path.join(bin_dir, 'ZelBookingApproval')
    approval_env = dict(env, XDG_DATA_HOME=os.path.join(home, 'data'))
    canonical = json.dumps({'action': 'book', 'currency': 'USD', 'dueNowMinor': 0,
                            'merchant': 'Harbor Bistro',
                            'origin': 'https://book.example.com/table/2',
                            'pageFingerprint': 'demo', 'totalMinor': 12345},
                           separators=(',', ':'), sort_keys=True)
    envelope = {'canonical': canonical, 'digest': hashlib.sha256(canonical.encode()).hexdigest(),
                'expiresAt': int(time.time() * 1000) + 60000, 'nonce': secrets.token_hex(32),
                'runId': 'demo-run-0001'}
    show('->', 'ZelBookingApproval approve  ' + json.dumps(envelope, sort_keys=True))
    approving = subprocess.Popen([approval_program, 'approve'], env=approval_env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 start_new_session=True)
    approving.stdin.write(json.dumps(envelope))
    approving.stdin.close()
    show('..', 'the owner touches the reader')
    services.command('fprint send SCAN owner-print')
    answer = approving.stdout.read()
    approving.wait()
    show('<-', f'{answer}   (exit {approving.returncode})')
    envelope['token'] = json.loads(answer)['token']
    verified = subprocess.run([approval_program, 'verify'], env=approval_env,
                              input=json.dumps(envelope), capture_output=True, text=True,
                              start_new_session=True)
    show('->', 'ZelBookingApproval verify  (the same envelope with that token)')
    show('<-', f'{verified.stdout}   (exit {verified.returncode})')


def action_amount(approval):
    total = approval['action']['totalMinor']
    return f'${total // 100}.{total % 100:02d} {approval["action"]["currency"]}'


if __name__ == '__main__':
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])

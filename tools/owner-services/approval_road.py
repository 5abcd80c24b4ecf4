#!/usr/bin/python3
"""The demo's approval road with the owner's desktop services on private buses.

    approval_road.py BIN WORK

BIN holds ZelIMessageBridge, zel-chat-fixture and ZelBookingApproval; WORK is
an empty directory. Plays the owner: a text and the GO code in a synthetic
Messages database, the notification's Approve action, the review answered at
a pseudo-terminal and a finger on libfprint's virtual reader; then has
ZelBookingApproval sign the exact action and verify the token, enrol the
payment key (inside a TPM when swtpm is installed: it stands in for the
machine's) and say which kind of key it made, and sign and verify a payment
with it.
"""

import fcntl
import hashlib
import json
import os
import pty
import select
import secrets
import shutil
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


PAY_KEY_SERVICE = 'com.example.zel.zel.pay-approval'
KEY_KINDS = {b'QXT1': 'a P-256 key made inside the TPM; the keyring holds only its wrapped blob, '
                      'which no other TPM can load',
             b'QXK1': 'a software P-256 key sealed in the keyring (no TPM on this machine)'}


class SoftwareTpm:
    """swtpm on a unix socket with a state directory of its own."""

    def __init__(self, directory):
        os.makedirs(os.path.join(directory, 'state'), mode=0o700)
        self.socket = os.path.join(directory, 'tpm')
        self.process = subprocess.Popen(
            ['swtpm', 'socket', '--tpm2', '--server', 'type=unixio,path=' + self.socket,
             '--ctrl', 'type=unixio,path=' + self.socket + '.ctrl',
             '--tpmstate', 'dir=' + os.path.join(directory, 'state'),
             '--flags', 'not-need-init,startup-clear'],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(self.socket + '.ctrl'):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit('swtpm did not start')
            time.sleep(0.02)
        time.sleep(0.1)

    def close(self):
        self.process.terminate()
        self.process.wait()


def main(bin_dir, work):
    services = Services(os.path.join(work, 'services'))
    tpm = None
    try:
        if shutil.which('swtpm'):
            tpm = SoftwareTpm(os.path.join(work, 'tpm'))
        road(bin_dir, work, services, tpm)
    finally:
        if tpm:
            tpm.close()
        services.close()


def road(bin_dir, work, services, tpm):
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
    approval_env = dict(env, XDG_DATA_HOME=os.path.join(home, 'data'),
                        QX_TPM_TCTI='swtpm:path=' + tpm.socket if tpm else 'none')
    canonical = json.dumps({'action': 'book', 'currency': 'USD', 'dueNowMinor': 0,
                            'merchant': 'Harbor Bistro',
                            'origin': 'https://book.example.com/table/2',
                            'pageFingerprint': 'demo', 'totalMinor': 12345},
                           separators=(',', ':'), sort_keys=True)
    envelope = {'canonical': canonical, 'digest': hashlib.sha256(canonical.encode()).hexdigest(),
                'expiresAt': int(time.time() * 1000) + 60000, 'nonce': secrets.token_hex(32),
                'runId': 'demo-run-0001'}
    def with_finger(command, request, label):
        show('->', f'ZelBookingApproval {command}  {label}')
        before = len(notices(services))
        running = subprocess.Popen([approval_program, command], env=approval_env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                   start_new_session=True)
        running.stdin.write(json.dumps(request))
        running.stdin.close()
        notice = wait_for_notice(services, before)
        show('..', f'the notice says "{notice["args"][4]}"; the owner touches the reader')
        services.command('fprint send SCAN owner-print')
        answer = running.stdout.read()
        running.wait()
        show('<-', f'{answer}   (exit {running.returncode})')
        return json.loads(answer)

    def verify(request, token):
        request = dict(request, token=token)
        verified = subprocess.run([approval_program, 'verify'], env=approval_env,
                                  input=json.dumps(request), capture_output=True, text=True,
                                  start_new_session=True)
        show('->', 'ZelBookingApproval verify  (the same envelope with that token)')
        show('<-', f'{verified.stdout}   (exit {verified.returncode})')

    answer = with_finger('approve', envelope, json.dumps(envelope, sort_keys=True))
    verify(envelope, answer['token'])

    enrolled = with_finger('payKey', {}, '{}  (enrols the payment key)')
    item = bytes.fromhex(services.command(f'keyring find {PAY_KEY_SERVICE} payment-key')[0]['secret'])
    show('..', f'the payment key is {KEY_KINDS.get(item[:4], "of an unknown kind")}')
    payment = json.dumps({'action': 'book', 'currency': 'USD', 'dueNowMinor': 12345,
                          'merchant': 'Harbor Bistro', 'origin': 'https://book.example.com/table/2',
                          'pageFingerprint': 'demo',
                          'pay': {'rail': 'token', 'site': 'pay.example.com'},
                          'totalMinor': 12345}, separators=(',', ':'), sort_keys=True)
    pay_envelope = dict(envelope, canonical=payment,
                        digest=hashlib.sha256(payment.encode()).hexdigest(),
                        expiresAt=int(time.time() * 1000) + 60000, nonce=secrets.token_hex(32))
    paid = with_finger('approve', pay_envelope, '(a payment: signed by the payment key)')
    show('..', 'the token carries the payment key: ' +
         ('yes' if paid['token']['publicKey'] == enrolled['publicKey'] else 'NO'))
    verify(pay_envelope, paid['token'])


def notices(services):
    """The notices that asked the owner to touch the reader, so far."""
    return [c for c in services.command('notify calls')
            if c['method'] == 'Notify' and c['args'][3] == 'Touch the fingerprint reader.']


def wait_for_notice(services, before):
    """The first notice after the first `before` ones."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        shown = notices(services)
        if len(shown) > before:
            return shown[before]
        time.sleep(0.05)
    raise SystemExit('the program never showed its reason')


def action_amount(approval):
    total = approval['action']['totalMinor']
    return f'${total // 100}.{total % 100:02d} {approval["action"]["currency"]}'


if __name__ == '__main__':
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])

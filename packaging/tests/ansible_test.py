#!/usr/bin/env python3
"""The Ansible collection against the build's utility.

  ansible_test.py docs COLLECTIONS_ROOT
      ansible-doc renders each module's documentation, and the documentation names the
      options the module takes, with their types, defaults and choices.
  ansible_test.py results COLLECTIONS_ROOT
      what the module makes of each job's outcome, and of documents the engine gives only
      under faults or not yet: a job cut after bytes went out, several units in one run.
  ansible_test.py fleet COLLECTIONS_ROOT VOXALON_UPDATE VOXALON_UNIT MAKE_BOOT_IMAGE
      ansible-playbook over an inventory of hosts on this machine, each with its own
      virtual unit: a first run changes every unit, a second one with the same image none,
      check mode leaves every unit as it was, and a unit with a fault fails its task while
      the others succeed.

Exit status 0 passed, 1 failed, 77 skipped (no Ansible here).
"""

import hashlib
import importlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile


MODULES = ('voxalon_update', 'voxalon_units')
TIMEOUT_S = 240
HERE = os.path.dirname(os.path.abspath(__file__))


class Failure(Exception):
    pass


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL ' + what)
    return condition


def run(argv, env=None, cwd=None, timeout=TIMEOUT_S):
    """Runs a program in its own process group, which is killed on every path out."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            cwd=cwd, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure('%s did not end within %d s' % (' '.join(argv), timeout))
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    return proc.returncode, out, err


def ansible_env(root, work):
    env = dict(os.environ)
    home = os.path.join(work, 'ansible-home')
    os.makedirs(home, exist_ok=True)
    config = os.path.join(work, 'ansible.cfg')
    open(config, 'w').close()
    env.update(ANSIBLE_CONFIG=config, ANSIBLE_HOME=home, ANSIBLE_COLLECTIONS_PATH=root,
               ANSIBLE_LOCAL_TEMP=os.path.join(home, 'tmp'),
               ANSIBLE_REMOTE_TMP=os.path.join(home, 'remote'), ANSIBLE_NOCOLOR='1',
               ANSIBLE_RETRY_FILES_ENABLED='0', ANSIBLE_DEPRECATION_WARNINGS='0',
               ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, 'ansible', 'callback'),
               ANSIBLE_CALLBACKS_ENABLED='record_results', PYTHONDONTWRITEBYTECODE='1',
               VOXALON_ANSIBLE_RECORD=os.path.join(work, 'record.json'))
    return env


# ---- the documentation ----

def load_module(root, name):
    sys.path.insert(0, root)
    try:
        return importlib.import_module('ansible_collections.voxalon.usb.plugins.modules.' + name)
    finally:
        sys.path.remove(root)


def documented_options_match(name, module):
    import yaml  # comes with Ansible
    doc = yaml.safe_load(module.DOCUMENTATION)
    check(doc.get('module') == name, '%s: DOCUMENTATION names module %r' % (name, doc.get('module')))
    options = doc.get('options') or {}
    taken_options = module.OPTIONS_TAKEN
    check(set(options) == set(taken_options), '%s: documented options %s, taken options %s'
          % (name, sorted(options), sorted(taken_options)))
    for option in set(options) & set(taken_options):
        documented, taken = options[option], taken_options[option]
        for key, default in (('type', 'str'), ('default', None), ('choices', None),
                             ('elements', None)):
            check(documented.get(key, default) == taken.get(key, default),
                  '%s: option %s has %s %r in its documentation, %r in the module'
                  % (name, option, key, documented.get(key, default), taken.get(key, default)))
    yaml.safe_load(module.RETURN)
    # Every example calls the module by its full name with options it takes.
    for task in yaml.safe_load(module.EXAMPLES):
        called = 'voxalon.usb.' + name
        if called in task:
            used = set(task[called] or {})
            check(used <= set(taken_options), '%s: an example uses %s, which the module does not take'
                  % (name, sorted(used - set(taken_options))))
    return options


def test_docs(root):
    if not shutil.which('ansible-doc'):
        print('no ansible-doc: skipped (tools/deps.sh installs ansible-core)')
        return 77
    work = tempfile.mkdtemp(prefix='voxalon-ansible-doc-')
    try:
        env = ansible_env(root, work)
        for name in MODULES:
            options = documented_options_match(name, load_module(root, name))
            rc, out, err = run(['ansible-doc', 'voxalon.usb.' + name], env=env)
            if not check(rc == 0 and out.startswith('> VOXALON.USB.' + name.upper()),
                         'ansible-doc voxalon.usb.%s: status %d\n%s%s' % (name, rc, out, err)):
                continue
            check('[WARNING]' not in err, 'ansible-doc %s warns: %s' % (name, err))
            for section in ('OPTIONS', 'EXAMPLES:', 'RETURN VALUES:'):
                check(section in out, 'ansible-doc %s has no %s section' % (name, section))
            for option in options:
                check('- %s\n' % option in out, 'ansible-doc %s does not show option %s'
                      % (name, option))
            print('\n'.join(out.splitlines()[:12]) + '\n...')
        rc, out, err = run(['ansible-doc', '--list', 'voxalon.usb'], env=env)
        listed = sorted(line.split()[0] for line in out.splitlines() if line.strip())
        check(listed == sorted('voxalon.usb.' + m for m in MODULES),
              'ansible-doc --list voxalon.usb lists %s' % listed)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


# ---- what a document means ----

def job(outcome, written=False, sent=0, unchanged=None, messages=()):
    return {'outcome': outcome, 'written': written,
            'files': [{'name': 'boot.iic', 'sent_bytes': sent}],
            'backup': {'saved': True, 'unchanged': unchanged},
            'messages': [{'text': text} for text in messages]}


def document(units, status=None, errors=()):
    statuses = [unit['exit_status'] for unit in units]
    return {'format': 'voxalon-update', 'format_version': 1, 'errors': list(errors),
            'exit_status': status if status is not None else max(statuses or [0]),
            'units': units}


def unit(folder, status, *jobs):
    return {'unit': {'kind': 'virtual', 'folder': folder}, 'exit_status': status,
            'jobs': list(jobs)}


def test_results(root):
    sys.path.insert(0, root)
    try:
        from ansible_collections.voxalon.usb.plugins.module_utils import voxalon_json
    except ImportError as error:
        print('no Ansible to import (%s): skipped' % error)
        return 77
    finally:
        sys.path.remove(root)
    cut = 'The EEPROM may now hold a partial image.'
    # (what, job, changed)
    for what, given, wanted in (
            ('a success that wrote', job('succeeded', True, 2431), True),
            ('an EEPROM that already held the image',
             job('succeeded', True, 2431, unchanged=True), False),
            ('a success that sent nothing', job('succeeded', True, 0), False),
            ('a maintenance command', dict(job('succeeded'), files=[]), False),
            ('a dry run', job('dry_run'), False),
            ('a refusal', job('refused'), False),
            ('a job not run', job('not_run'), False),
            ('a failure after bytes went out', job('failed', False, 4096), True),
            ('an interrupt after bytes went out', job('interrupted', False, 1), True),
            ('a failure before any byte', job('failed', False, 0), False)):
        check(voxalon_json.job_wrote(given) == wanted,
              'results: %s is changed=%s, wanted %s' % (what, not wanted, wanted))

    # Several units in one run: one fails, the other's change still counts; the message names
    # the unit that failed with its own words, then the command line's.
    units, changed, failure = voxalon_json.summarise(document([
        unit('/u/a', 0, job('succeeded', True, 2431)),
        unit('/u/b', 1, job('failed', False, 0, messages=('***Error: the EEPROM did not answer.',)),
             job('not_run'))], errors=['not run, the run had ended: flash {reset}']))
    check(changed and [u['changed'] for u in units] == [True, False],
          'results: two units, changed %s %s' % (changed, [u['changed'] for u in units]))
    check([u['failed'] for u in units] == [False, True] and units[0]['msg'] is None,
          'results: two units, failed %s' % [u['failed'] for u in units])
    check(failure == '/u/b: ***Error: the EEPROM did not answer.\n'
          'not run, the run had ended: flash {reset}', 'results: two units say %r' % failure)

    # A refusal before any unit was reached (a usage error): the command line's words.
    units, changed, failure = voxalon_json.summarise(
        document([], status=2, errors=['The following argument was not expected: --bogus']))
    check(failure == 'The following argument was not expected: --bogus' and not changed,
          'results: a usage error says %r' % failure)
    # A failure whose job said nothing still fails, with the status.
    units, changed, failure = voxalon_json.summarise(document([unit('/u/a', 3, job('no_unit'))]))
    check(failure == 'voxalon-update ended with status 3', 'results: no words say %r' % failure)
    # A job the dialog cut short leaves the unit changed, and the task fails.
    units, changed, failure = voxalon_json.summarise(document([
        unit('/u/a', 1, job('failed', False, 4096, messages=(cut,)))]))
    check(changed and failure == cut, 'results: a cut update: changed %s, %r' % (changed, failure))
    return 1 if failures else 0


# ---- the fleet ----

HOSTS = ('unit1', 'unit2', 'unit3')
RACK = ('a', 'b', 'c')


def state_of(folder):
    """The unit's own state, every file of it byte for byte; last-run.txt is the virtual
    unit's record of the run that used it, rewritten by every run, and run.lock its lock."""
    digests = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            if relative in ('last-run.txt', 'run.lock'):
                continue
            with open(path, 'rb') as f:
                digests[relative] = hashlib.sha256(f.read()).hexdigest()
    return digests


class Fleet:
    def __init__(self, root, programs, work):
        self.work = work
        self.env = ansible_env(root, work)
        self.playbook = os.path.join(HERE, 'ansible', 'fleet.yml')
        utility, self.unit_tool, make_boot_image = programs
        self.files = os.path.join(work, 'files')
        os.makedirs(self.files)
        self.image = os.path.join(self.files, 'boot.iic')
        rc, out, err = run([make_boot_image, self.image])
        if rc != 0:
            raise Failure('make-boot-image: %s%s' % (out, err))
        # Modules of different sizes, so that one never stands for the other.
        for name, size in (('vxuuseng.bin', 3000), ('vxugermn.bin', 2100)):
            with open(os.path.join(self.files, name), 'wb') as f:
                f.write(os.urandom(size))
        self.folders = {}
        lines = ['[fleet]']
        for host in HOSTS:
            folder = os.path.join(work, 'units', host)
            # An erased EEPROM, so that the first update has something to change.
            self.unit('create', '--blank-eeprom', folder)
            self.folders[host] = folder
            lines.append('%s unit_folder=%s state_home=%s'
                         % (host, folder, os.path.join(work, 'state', host)))
        # One machine with several units attached at once.
        self.rack = {}
        for name in RACK:
            folder = os.path.join(work, 'rack', name)
            self.unit('create', '--blank-eeprom', folder)
            self.rack[name] = folder
        lines += ['[rack]', 'rack rack_units=%s state_home=%s'
                  % (','.join('virtual:' + f for f in self.rack.values()),
                     os.path.join(work, 'state', 'rack'))]
        lines += ['[all:vars]', 'ansible_connection=local',
                  'ansible_python_interpreter=%s' % sys.executable,
                  'voxalon_update=%s' % utility,
                  'image=%s' % self.image, 'files=%s' % self.files]
        self.inventory = os.path.join(work, 'inventory.ini')
        with open(self.inventory, 'w') as f:
            f.write('\n'.join(lines) + '\n')

    def unit(self, *words):
        rc, out, err = run([self.unit_tool] + list(words))
        if rc != 0:
            raise Failure('voxalon-unit %s: %s%s' % (' '.join(words), out, err))
        return out

    def play(self, title, *options, playbook=None, **extra):
        argv = ['ansible-playbook', '-i', self.inventory, playbook or self.playbook]
        argv += list(options)
        if extra:
            argv += ['-e', json.dumps(extra)]
        record = self.env['VOXALON_ANSIBLE_RECORD']
        if os.path.exists(record):
            os.remove(record)
        rc, out, err = run(argv, env=self.env)
        try:
            with open(record) as f:
                report = json.load(f)
        except (OSError, ValueError):
            raise Failure('%s: ansible-playbook recorded no results (status %d)\n%s%s'
                          % (title, rc, out, err))
        stats, results = report['stats'], report['results']
        # The play's own recap, as a person running it sees it.
        recap = out[out.find('PLAY RECAP'):] if 'PLAY RECAP' in out else out
        print('%s (ansible-playbook status %d):\n%s' % (title, rc, recap.rstrip()))
        return rc, stats, results


EPROM_TASK = 'Write the boot image into the EEPROM'
MODULE_TASK = 'Download the language modules, then reset the synthesizer'


def flash_holds(folder, path):
    with open(path, 'rb') as f:
        wanted = f.read()
    flash = os.path.join(folder, 'flash')
    for name in os.listdir(flash):
        with open(os.path.join(flash, name), 'rb') as f:
            if f.read() == wanted:
                return True
    return False


def eeprom_holds(folder, image):
    with open(image, 'rb') as f:
        wanted = f.read()
    with open(os.path.join(folder, 'eeprom.bin'), 'rb') as f:
        return f.read(len(wanted)) == wanted


def first_job(result):
    return result['units'][0]['jobs'][0]


def test_first_run(fleet):
    rc, stats, results = fleet.play('first run')
    check(rc == 0, 'first run: ansible-playbook status %d' % rc)
    for host in HOSTS:
        s = stats.get(host, {})
        check(s.get('changed') == 2 and s.get('failures') == 0,
              'first run: %s changed=%s failed=%s, wanted 2 and 0'
              % (host, s.get('changed'), s.get('failures')))
        folder = fleet.folders[host]
        check(eeprom_holds(folder, fleet.image), 'first run: %s EEPROM lacks the image' % host)
        for name in ('vxuuseng.bin', 'vxugermn.bin'):
            check(flash_holds(folder, os.path.join(fleet.files, name)),
                  'first run: %s flash lacks %s' % (host, name))
        eprom = results[host][EPROM_TASK]
        backup = first_job(eprom)['backup']
        check(backup['saved'] and backup['path'].startswith(
            os.path.join(fleet.work, 'state', host, 'voxalon-update') + os.sep)
            and os.path.isfile(backup['path']),
            'first run: %s backup not in its state_home: %s' % (host, backup))
        check(eprom['rc'] == 0 and eprom['units'][0]['changed'],
              'first run: %s eprom result rc=%s units=%s' % (host, eprom['rc'], eprom['units']))
        modules = results[host][MODULE_TASK]
        check([job['outcome'] for job in modules['units'][0]['jobs']] == ['succeeded'] * 3,
              'first run: %s module jobs %s' % (host, [j['outcome'] for j in
                                                       modules['units'][0]['jobs']]))


def test_second_run(fleet):
    before = {host: state_of(folder) for host, folder in fleet.folders.items()}
    rc, stats, results = fleet.play('second run, the same image', with_modules=False)
    check(rc == 0, 'second run: ansible-playbook status %d' % rc)
    for host in HOSTS:
        s = stats.get(host, {})
        check(s.get('changed') == 0 and s.get('failures') == 0,
              'second run: %s changed=%s failed=%s, wanted 0 and 0'
              % (host, s.get('changed'), s.get('failures')))
        job = first_job(results[host][EPROM_TASK])
        check(job['outcome'] == 'succeeded' and not job['written'] and
              (job.get('backup') or {}).get('unchanged') is True,
              'second run: %s EEPROM job %s, written %s, backup %s'
              % (host, job['outcome'], job['written'], job.get('backup')))
        check(state_of(fleet.folders[host]) == before[host],
              'second run: the unit of %s changed' % host)


def test_check_mode(fleet):
    before = {host: state_of(folder) for host, folder in fleet.folders.items()}
    backups = sorted(os.listdir(os.path.join(fleet.work, 'state', HOSTS[0], 'voxalon-update')))
    rc, stats, results = fleet.play('check mode', '--check')
    check(rc == 0, 'check mode: ansible-playbook status %d' % rc)
    for host in HOSTS:
        s = stats.get(host, {})
        check(s.get('changed') == 0 and s.get('failures') == 0,
              'check mode: %s changed=%s failed=%s, wanted 0 and 0'
              % (host, s.get('changed'), s.get('failures')))
        check(state_of(fleet.folders[host]) == before[host],
              'check mode: the unit of %s changed' % host)
        eprom = results[host][EPROM_TASK]
        check(eprom['document']['dry_run'] and first_job(eprom)['outcome'] == 'dry_run',
              'check mode: %s eprom job %s' % (host, first_job(eprom)['outcome']))
        check(eprom['units'][0]['would_write'] == [fleet.image],
              'check mode: %s would write %s' % (host, eprom['units'][0]['would_write']))
        modules = results[host][MODULE_TASK]['units'][0]
        check(modules['would_write'] == ['vxuuseng.bin', 'vxugermn.bin'],
              'check mode: %s would write %s' % (host, modules['would_write']))
    check(sorted(os.listdir(os.path.join(fleet.work, 'state', HOSTS[0], 'voxalon-update')))
          == backups, 'check mode read a backup')


def test_fault(fleet):
    faulty = HOSTS[-1]
    fleet.unit('fault', fleet.folders[faulty], 'set', 'synthesizer-silent')
    rc, stats, results = fleet.play('a unit with a fault', with_eprom=False)
    check(rc == 2, 'fault: ansible-playbook status %d, wanted 2 (a host failed)' % rc)
    for host in HOSTS:
        s = stats.get(host, {})
        wanted = (0, 1) if host == faulty else (1, 0)
        check((s.get('changed'), s.get('failures')) == wanted,
              'fault: %s changed=%s failed=%s, wanted %d and %d'
              % (host, s.get('changed'), s.get('failures'), wanted[0], wanted[1]))
    result = results[faulty][MODULE_TASK]
    job = first_job(result)
    said = '\n'.join(m['text'] for m in job['messages'])
    check(said.startswith('***Error') and
          result.get('msg', '').startswith(said + '\n') and
          all(error in result.get('msg', '') for error in result['document']['errors']),
          'fault: the task says %r; the dialog said %r, the command line %r'
          % (result.get('msg'), said, result['document']['errors']))
    check([j['outcome'] for j in result['units'][0]['jobs']] == ['failed', 'not_run', 'not_run'],
          'fault: %s jobs %s' % (faulty, [j['outcome'] for j in result['units'][0]['jobs']]))
    check(result.get('rc') == result['document']['exit_status'] == 1,
          'fault: rc %s, the utility ended with %s' % (result.get('rc'),
                                                       result['document']['exit_status']))
    print('  %s: %s' % (faulty, result.get('msg', '').replace('\n', ' / ')))
    fleet.unit('fault', fleet.folders[faulty], 'clear')


def test_refusal(fleet):
    rc, stats, results = fleet.play('a module file that is not there', '--limit', 'unit1',
                                    with_eprom=False, modules=['vxufrnch.bin'])
    s = stats.get('unit1', {})
    check((s.get('changed'), s.get('failures')) == (0, 1),
          'refusal: changed=%s failed=%s, wanted 0 and 1' % (s.get('changed'), s.get('failures')))
    result = results['unit1'][MODULE_TASK]
    check(result.get('msg') == 'The file vxufrnch.bin could not be found.' and result['rc'] == 1,
          'refusal: the task says %r with status %s' % (result.get('msg'), result.get('rc')))


def test_no_unit(fleet):
    # A machine whose unit cannot be opened lists it with the reason, and the task succeeds.
    notaunit = os.path.join(fleet.work, 'not-a-unit')
    open(notaunit, 'w').close()
    rc, stats, results = fleet.play('the units of a machine with none to open', '--limit',
                                    'unit1', playbook=os.path.join(HERE, 'ansible', 'units.yml'),
                                    unit_folder=notaunit)
    s = stats.get('unit1', {})
    check(rc == 0 and s.get('failures') == 0, 'no unit: status %d, failed=%s' % (rc, s.get('failures')))
    listed = results.get('unit1', {}).get('List the attached units', {})
    units = listed.get('ansible_facts', {}).get('voxalon_units')
    check(listed.get('exit_status') == 3 and units and not units[0]['may_open'] and
          'is a file' in (units[0]['note'] or ''), 'no unit: listed %s' % listed)


def test_rack(fleet):
    rack = os.path.join(HERE, 'ansible', 'rack.yml')
    task = 'Write the boot image into the EEPROM of each unit'
    faulty = fleet.rack['c']
    fleet.unit('fault', faulty, 'set', 'eeprom-write-protected')
    rc, stats, results = fleet.play('every unit of one machine, one with a fault', playbook=rack)
    s = stats.get('rack', {})
    check(s.get('failures') == 1, 'rack: failed=%s, wanted 1' % s.get('failures'))
    result = results.get('rack', {}).get(task, {})
    units = {u['unit']['folder']: u for u in result.get('units', [])}
    check(sorted(units) == sorted(fleet.rack.values()), 'rack: the units %s' % sorted(units))
    for name, folder in fleet.rack.items():
        u = units.get(folder, {})
        # The write went out to the faulty one too: it may have changed, as far as the host
        # can tell.
        wanted = (True, True) if folder == faulty else (True, False)
        check((u.get('changed'), u.get('failed')) == wanted,
              'rack: unit %s changed=%s failed=%s' % (name, u.get('changed'), u.get('failed')))
        check(eeprom_holds(folder, fleet.image) == (folder != faulty),
              'rack: unit %s EEPROM %s the image' % (name, 'lacks' if folder != faulty else 'holds'))
    said = '\n'.join(m['text'] for m in units.get(faulty, {}).get('jobs', [{}])[0].get('messages', []))
    check(said.startswith('***Error') and result.get('changed') and
          result.get('msg', '').startswith(faulty + ': ' + said),
          'rack: the task says %r (changed %s); the unit said %r'
          % (result.get('msg'), result.get('changed'), said))
    print('  %s' % result.get('msg', '').replace('\n', ' / '))

    # The two units that took the image, chosen by name: they hold it already.
    before = state_of(faulty)
    rc, stats, results = fleet.play('two units of it chosen by name', playbook=rack,
                                    chosen=[fleet.rack['a'], fleet.rack['b']])
    s = stats.get('rack', {})
    check((s.get('changed'), s.get('failures')) == (0, 0),
          'rack by name: changed=%s failed=%s, wanted 0 and 0' % (s.get('changed'), s.get('failures')))
    chosen = [u['unit']['folder'] for u in results.get('rack', {}).get(task, {}).get('units', [])]
    check(sorted(chosen) == sorted([fleet.rack['a'], fleet.rack['b']]),
          'rack by name: ran on %s' % chosen)
    check(state_of(faulty) == before, 'rack by name: the unit not chosen changed')
    fleet.unit('fault', faulty, 'clear')


def test_fleet(root, programs):
    if not shutil.which('ansible-playbook'):
        print('no ansible-playbook: skipped (tools/deps.sh installs ansible-core)')
        return 77
    work = tempfile.mkdtemp(prefix='voxalon-ansible-fleet-')
    try:
        fleet = Fleet(root, programs, work)
        for test in (test_first_run, test_second_run, test_check_mode, test_fault,
                     test_refusal, test_no_unit, test_rack):
            test(fleet)
    except Failure as failure:
        check(False, str(failure))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == 'docs':
        status = test_docs(os.path.abspath(argv[2]))
    elif len(argv) >= 3 and argv[1] == 'results':
        status = test_results(os.path.abspath(argv[2]))
    elif len(argv) == 6 and argv[1] == 'fleet':
        status = test_fleet(os.path.abspath(argv[2]), [os.path.abspath(a) for a in argv[3:]])
    else:
        print(__doc__)
        return 2
    print('%d failure(s)' % len(failures) if failures else 'passed' if status == 0 else
          'skipped')
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv))

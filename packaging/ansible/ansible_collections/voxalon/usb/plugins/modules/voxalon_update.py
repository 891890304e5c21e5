#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: voxalon_update
short_description: Update the Voxalon USB speech synthesizers attached to a machine
version_added: 0.1.0
description:
  - Runs the C(voxalon-update) utility installed on the managed machine with C(--json) and
    reports what it did to each unit it reached.
  - It writes the unit's boot image into its EEPROM (I(eprom)), downloads speech language
    modules into the synthesizer's flash (I(modules)) and runs the maintenance commands
    (I(commands)), the jobs of the utility's dialog, in one run; I(jobs) gives any sequence
    in the utility's own words.
  - The task reports C(changed) only when something was written into a unit. A job that
    succeeded and sent its files is a change; an EEPROM that already held the image (the
    backup's C(unchanged)), a maintenance command that writes no file, a dry run and a job
    refused before it reached the unit are not. A job that failed after bytes had gone out
    counts as a change as well, since the unit may now hold part of them.
  - The task fails on any refusal or failure of the utility, with the utility's own
    message as C(msg) and its exit status as C(rc); the document's units are returned then
    too. Other hosts of the play go on; the play recap counts the host as failed.
  - In check mode the utility runs with C(--dry-run). Every check it makes before its first
    request to a unit is made and the unit is opened and closed again; nothing is sent to
    it and no backup is read. Check mode therefore never reports C(changed); each unit's
    C(would_write) tells what a real run would send.
  - "Before an EEPROM is written its contents are saved into
    C($XDG_STATE_HOME/voxalon-update/) on the managed machine; I(state_home) sets that
    folder's parent for the run."
  - Each task runs the utility once. A unit that another run holds fails the task with
    status 3.
author:
  - The Voxalon USB firmware update utility developers
attributes:
  check_mode:
    support: full
    description: Runs the utility with C(--dry-run), which sends nothing to the unit.
  diff_mode:
    support: none
options:
  eprom:
    description:
      - The boot image to write into each unit's EEPROM, a path on the managed machine
        (relative to I(chdir)).
      - The EEPROM update ends a run, so it is the last job; the utility refuses it after a
        module download or C({bootstrap}).
    type: path
  modules:
    description:
      - Speech language module files to download into the synthesizer's flash, in order, by
        the names the utility knows them by (C(vxuuseng.bin), C(vxuukeng.bin),
        C(vxucspan.bin), C(vxulspan.bin), C(vxufrnch.bin), C(vxugermn.bin), and
        C(bootmon.bin) after C({bootstrap})), found in I(chdir).
      - The utility's question after each download is answered Yes when another job follows
        and No after the last, which returns the synthesizer to normal operation.
    type: list
    elements: str
  commands:
    description:
      - Maintenance commands to run after the modules, in order, with or without their
        braces.
      - C(bootstrap) needs the board's jumpers set for it and the files C(bootinit.b) and
        C(bootmon.b) in I(chdir).
    type: list
    elements: str
    choices: [normal, bootstrap, reset, leave, '{normal}', '{bootstrap}', '{reset}', '{leave}']
  jobs:
    description:
      - The jobs as the utility's own words, in order, for a sequence the options above do
        not give (C(flash {bootstrap}), then C(flash bootmon.bin), then C(flash {normal})).
      - Each item is C(eprom NAME), C(flash NAME) or C(cancel). Questions are answered as
        for I(modules).
      - Mutually exclusive with I(eprom), I(modules) and I(commands).
    type: list
    elements: str
  unit:
    description:
      - Which attached units to update, each a name of the utility's C(--unit) (its port
        path such as C(1-4.2), bus and device number, serial number, or a virtual unit's
        folder), each in a run of its own at the same time. Without I(unit) or I(all) the
        utility takes the one unit attached, and refuses when there are several.
      - The utility refuses it with I(all).
    type: list
    elements: str
  all:
    description:
      - Update every attached unit (the utility's C(--all)), each in a run of its own at the
        same time. One unit's failure stops no other; the task fails when any unit failed,
        and I(units) tells each apart.
    type: bool
    default: false
  force:
    description:
      - Go on with a file the utility's checks refuse, or without an EEPROM backup
        (C(--force)). An image larger than the EEPROM is refused anyway.
    type: bool
    default: false
  state_home:
    description:
      - The folder given to the utility as C(XDG_STATE_HOME); the EEPROM backups are saved
        in its C(voxalon-update) subfolder. By default the managed user's
        C(~/.local/state).
    type: path
  chdir:
    description:
      - The folder the utility runs in, where it finds the module files, the boot files and
        a relative I(eprom).
    type: path
  executable:
    description:
      - The utility to run, a path or a name looked up in C(PATH) on the managed machine.
    type: str
    default: voxalon-update
notes:
  - The utility chooses what it reaches with C(VOXALON_UNIT) in its environment (a virtual
    unit kept in a folder with C(virtual:FOLDER)); set it with the task's C(environment)
    keyword. C(VOXALON_TIME=fast) runs a virtual unit's waits in virtual time.
  - The utility's messages for a person (its progress, the summary of a virtual unit) are
    returned as I(stderr).
seealso:
  - module: voxalon.usb.voxalon_units
'''

EXAMPLES = r'''
- name: Write the boot image into every unit's EEPROM, saving each EEPROM first
  voxalon.usb.voxalon_update:
    eprom: /srv/voxalon/boot.iic
    all: true
    state_home: /var/lib/voxalon-backups

- name: Download the English and German language modules
  voxalon.usb.voxalon_update:
    chdir: /srv/voxalon
    modules:
      - vxuuseng.bin
      - vxugermn.bin

- name: Reset the synthesizer
  voxalon.usb.voxalon_update:
    commands: [reset]

- name: Load the boot monitor through the bootstrap loader and return to normal operation
  voxalon.usb.voxalon_update:
    chdir: /srv/voxalon
    jobs:
      - flash {bootstrap}
      - flash bootmon.bin
      - flash {normal}

- name: Update a virtual unit kept in a folder (for trying a playbook without hardware)
  voxalon.usb.voxalon_update:
    eprom: /srv/voxalon/boot.iic
  environment:
    VOXALON_UNIT: virtual:/var/tmp/voxalon-unit
'''

RETURN = r'''
rc:
  description: The utility's exit status (0 every job succeeded, 1 a job failed or was
    refused, 2 a usage error, 3 no unit could be opened, 130 interrupted).
  returned: always
  type: int
  sample: 0
msg:
  description: On failure, the utility's own messages (the dialog's boxes of the jobs that
    failed or were refused, and what the command line said besides); a unit's are headed by
    its name when the run reached several.
  returned: failure
  type: str
  sample: "***Error: File is not a valid speech module image."
units:
  description: The C(units) array of the utility's JSON document, one element a unit, each
    with three keys of this module's added.
  returned: always
  type: list
  elements: dict
  contains:
    unit:
      description: The unit, as the utility names it (C(kind), C(folder)).
      type: dict
    exit_status:
      description: The unit's exit status.
      type: int
    jobs:
      description: Every job in order, run or not, as the utility reports it; C(outcome) is
        one of C(succeeded), C(refused), C(failed), C(no_unit),
        C(interrupted), C(dry_run), C(not_run), C(cancelled).
      type: list
      elements: dict
    changed:
      description: Whether the run wrote into this unit.
      type: bool
    failed:
      description: Whether a job failed or was refused on this unit.
      type: bool
    msg:
      description: The messages of this unit's failing jobs, or null.
      type: str
    would_write:
      description: In check mode, the files a real run would send to this unit (the names
        of the jobs that passed every check).
      type: list
      elements: str
  sample:
    - unit: {kind: virtual, folder: /var/tmp/voxalon-unit}
      exit_status: 0
      changed: true
      failed: false
      msg: null
      jobs:
        - words: eprom boot.iic
          outcome: succeeded
          written: true
          backup: {saved: true, path: /root/.local/state/voxalon-update/eeprom-20270102-042058-16d0-2001.iic}
document:
  description: The utility's whole JSON document, as it printed it.
  returned: always
  type: dict
stderr:
  description: What the utility said for a person.
  returned: always
  type: str
'''

import copy

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.voxalon.usb.plugins.module_utils.voxalon_json import (
    find_executable, run_json, summarise)

COMMANDS = ('normal', 'bootstrap', 'reset', 'leave')


OPTIONS_TAKEN = dict(
    eprom=dict(type='path'),
    modules=dict(type='list', elements='str'),
    commands=dict(type='list', elements='str',
                  choices=list(COMMANDS) + ['{%s}' % c for c in COMMANDS]),
    jobs=dict(type='list', elements='str'),
    unit=dict(type='list', elements='str'),
    all=dict(type='bool', default=False),
    force=dict(type='bool', default=False),
    state_home=dict(type='path'),
    chdir=dict(type='path'),
    executable=dict(type='str', default='voxalon-update'),
)


def job_words(params):
    """The jobs as the utility's words, in the order they run."""
    if params['jobs']:
        return [words.strip() for words in params['jobs']]
    words = ['flash %s' % name for name in params['modules'] or []]
    for command in params['commands'] or []:
        words.append('flash {%s}' % command.strip('{}'))
    if params['eprom']:
        words.append('eprom %s' % params['eprom'])
    return words


def is_module_download(words):
    kind, _, name = words.partition(' ')
    return kind == 'flash' and not name.strip().startswith('{')


def answers(words):
    """Yes after every module download a job follows, No after the last one: the No returns
    the synthesizer to normal operation, and a job after a No would never run."""
    given = []
    for n, job in enumerate(words):
        if is_module_download(job):
            given.append('--yes' if n + 1 < len(words) else '--no')
    return given


def command_line(executable, params, check_mode):
    argv = [executable, '--json']
    if check_mode:
        argv.append('--dry-run')
    if params['force']:
        argv.append('--force')
    for selector in params['unit'] or []:
        argv += ['--unit', selector]
    if params['all']:
        argv.append('--all')
    words = job_words(params)
    argv += answers(words)
    for job in words:
        kind, _, name = job.partition(' ')
        argv.append(kind)
        if name.strip():
            argv.append(name.strip())
    return argv


def would_write(unit):
    return [f['name'] for job in unit.get('jobs') or [] if job.get('outcome') == 'dry_run'
            for f in job.get('files') or []]


def main():
    module = AnsibleModule(
        argument_spec=OPTIONS_TAKEN,
        # unit with all: true is the utility's to refuse, in its own words.
        mutually_exclusive=[('jobs', 'eprom'), ('jobs', 'modules'), ('jobs', 'commands')],
        required_one_of=[('jobs', 'eprom', 'modules', 'commands')],
        supports_check_mode=True,
    )
    params = module.params
    for job in params['jobs'] or []:
        kind = job.strip().partition(' ')[0]
        if kind not in ('eprom', 'flash', 'cancel'):
            module.fail_json(msg="a job is 'eprom NAME', 'flash NAME' or 'cancel', not %r" % job)

    executable = find_executable(module, params['executable'])
    argv = command_line(executable, params, module.check_mode)
    environ = {}
    if params['state_home']:
        environ['XDG_STATE_HOME'] = params['state_home']
    document, rc, err = run_json(module, argv, cwd=params['chdir'], environ_update=environ)
    printed = copy.deepcopy(document)
    units, changed, failure = summarise(document)
    if module.check_mode:
        for unit in units:
            unit['would_write'] = would_write(unit)
    result = dict(changed=changed, rc=rc, units=units, document=printed, stderr=err,
                  cmd=argv)
    if failure is not None:
        module.fail_json(msg=failure, **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()

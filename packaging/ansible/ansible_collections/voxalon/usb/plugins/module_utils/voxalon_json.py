# -*- coding: utf-8 -*-
# Runs voxalon-update --json on the managed machine and reads its document.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

DOCUMENT_FORMAT = 'voxalon-update'
DOCUMENT_VERSION = 1

# Job outcomes after which nothing was left half-way and nothing failed.
GOOD_OUTCOMES = ('succeeded', 'dry_run', 'cancelled')


def find_executable(module, executable):
    """The utility's path: a path given as is, a bare name looked up in PATH."""
    if os.path.sep in executable:
        if not os.access(executable, os.X_OK):
            module.fail_json(msg='%s is not an executable file' % executable, rc=None)
        return executable
    return module.get_bin_path(executable, required=True)


def run_json(module, argv, cwd=None, environ_update=None):
    """Runs the utility and returns (document, rc, stderr); fails the task when stdout holds
    no document of the format this collection reads."""
    rc, out, err = module.run_command(argv, cwd=cwd, environ_update=environ_update or {})
    try:
        document = json.loads(out)
    except ValueError:
        document = None
    if not isinstance(document, dict) or document.get('format') != DOCUMENT_FORMAT:
        module.fail_json(msg='%s ended with status %s without its JSON document: %s'
                         % (argv[0], rc, last_line(err) or 'it said nothing'),
                         rc=rc, stderr=err, changed=False)
    if document.get('format_version') != DOCUMENT_VERSION:
        module.fail_json(msg='%s printed a JSON document of format version %s; this collection '
                         'reads version %d' % (argv[0], document.get('format_version'),
                                               DOCUMENT_VERSION),
                         rc=rc, stderr=err, changed=False)
    return document, rc, err


def last_line(text):
    lines = [line for line in (text or '').splitlines() if line.strip()]
    return lines[-1].strip() if lines else ''


def job_wrote(job):
    """Whether the job changed what the unit holds. A success that wrote its files is a
    change, unless its backup says the EEPROM already held the image; a failed or
    interrupted job that sent bytes may have left the unit changed, so it counts too. A dry
    run, a refusal and a job not run changed nothing."""
    sent = sum(f.get('sent_bytes') or 0 for f in job.get('files') or [])
    outcome = job.get('outcome')
    if outcome == 'succeeded':
        backup = job.get('backup') or {}
        if backup.get('unchanged') is True:
            return False
        return bool(job.get('written')) and sent > 0
    if outcome in ('failed', 'interrupted'):
        return sent > 0
    return False


def job_failed(job):
    return job.get('outcome') not in GOOD_OUTCOMES + ('not_run',)


def job_message(job):
    """The boxes the dialog showed for a job, as one text."""
    return '\n'.join(m.get('text', '') for m in job.get('messages') or [])


def unit_name(unit):
    facts = unit.get('unit') or {}
    return facts.get('where') or facts.get('folder') or facts.get('kind') or 'unit'


def summarise(document):
    """Adds to each unit of the document whether the run changed it and whether it failed,
    with its failing job's own messages; returns (units, changed, failure message or None)."""
    units = document.get('units') or []
    changed = False
    failures = []
    for unit in units:
        jobs = unit.get('jobs') or []
        unit['changed'] = any(job_wrote(job) for job in jobs)
        failing = [job for job in jobs if job_failed(job)]
        unit['failed'] = unit.get('exit_status', 0) != 0 or bool(failing)
        unit['msg'] = None
        if unit['failed']:
            said = [job_message(job) for job in failing if job_message(job)]
            unit['msg'] = '\n'.join(said) or None
            failures.append(unit)
        changed = changed or unit['changed']

    status = document.get('exit_status', 0)
    if status == 0 and not failures:
        return units, changed, None
    # The dialog's own words first; what the command line said besides (jobs it did not
    # run) after them.
    parts = []
    for unit in failures:
        if unit['msg']:
            parts.append(unit['msg'] if len(units) == 1
                         else '%s: %s' % (unit_name(unit), unit['msg']))
    parts += document.get('errors') or []
    if not parts:
        parts.append('voxalon-update ended with status %s' % status)
    return units, changed, '\n'.join(parts)

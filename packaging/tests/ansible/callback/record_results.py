# Writes each task's result per host and the play's counts to the JSON file named by
# VOXALON_ANSIBLE_RECORD when the playbook ends, for the test to read beside the usual output.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = '''
name: record_results
type: aggregate
short_description: each task's result per host and the counts, into a JSON file
description: Writes the file named by VOXALON_ANSIBLE_RECORD at the playbook's end.
'''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'record_results'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.results = {}

    def _record(self, result):
        self.results.setdefault(result._host.get_name(), {})[result._task.get_name()] = \
            result._result

    v2_runner_on_ok = _record
    v2_runner_on_failed = lambda self, result, ignore_errors=False: self._record(result)
    v2_runner_on_skipped = _record
    v2_runner_on_unreachable = _record

    def v2_playbook_on_stats(self, stats):
        counts = {host: stats.summarize(host) for host in sorted(stats.processed)}
        with open(os.environ['VOXALON_ANSIBLE_RECORD'], 'w') as f:
            json.dump({'stats': counts, 'results': self.results}, f, default=str)

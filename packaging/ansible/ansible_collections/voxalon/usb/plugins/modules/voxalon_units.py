#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: voxalon_units
short_description: The Voxalon USB units attached to a machine, as facts
version_added: 0.1.0
description:
  - Runs C(voxalon-update --json list) on the managed machine and sets the fact
    C(voxalon_units), one element an attached unit, as the utility lists it.
  - A machine without a unit this user may open is no failure here (the utility's status 3);
    its units show with C(may_open) false and the C(note) saying why. The task fails only
    when the utility cannot list (a usage error, a document it did not print).
  - Nothing is sent to any unit, so the module runs in check mode as it does otherwise.
author:
  - The Voxalon USB firmware update utility developers
attributes:
  check_mode:
    support: full
    description: Listing changes nothing.
  diff_mode:
    support: none
  facts:
    support: full
    description: Sets C(voxalon_units).
options:
  executable:
    description:
      - The utility to run, a path or a name looked up in C(PATH) on the managed machine.
    type: str
    default: voxalon-update
notes:
  - C(VOXALON_UNIT) in the task's C(environment) chooses what the utility reaches, as for
    M(voxalon.usb.voxalon_update).
seealso:
  - module: voxalon.usb.voxalon_update
'''

EXAMPLES = r'''
- name: Find the attached units
  voxalon.usb.voxalon_units:

- name: Name the machines where a unit may not be opened
  ansible.builtin.debug:
    msg: "{{ item.where }}: {{ item.note }}"
  loop: "{{ voxalon_units | rejectattr('may_open') }}"
'''

RETURN = r'''
ansible_facts:
  description: The facts set.
  returned: always
  type: complex
  contains:
    voxalon_units:
      description: The attached units, each as the C(unit) of the utility's list document.
      returned: always
      type: list
      elements: dict
      contains:
        where:
          description: Bus and address of a real unit, C(virtual:FOLDER), C(virtual) or
            C(test).
          type: str
        identity:
          description: The USB identity it presents, as C(16d0:2001).
          type: str
        kind:
          description: C(product), C(loader), C(bare_chip), C(test) or C(unknown).
          type: str
        may_open:
          description: Whether this user may open it.
          type: bool
        note:
          description: Why it may not be opened, or null.
          type: str
      sample:
        - where: virtual:/var/tmp/voxalon-unit
          identity: "16d0:2001"
          kind: product
          may_open: true
          note: null
exit_status:
  description: The utility's exit status, 3 when no unit may be opened (not C(rc), which
    would fail the task).
  returned: always
  type: int
errors:
  description: What the utility said besides the list.
  returned: always
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.voxalon.usb.plugins.module_utils.voxalon_json import (
    find_executable, run_json)

OPTIONS_TAKEN = dict(executable=dict(type='str', default='voxalon-update'))


def main():
    module = AnsibleModule(
        argument_spec=OPTIONS_TAKEN,
        supports_check_mode=True,
    )
    executable = find_executable(module, module.params['executable'])
    argv = [executable, '--json', 'list']
    document, rc, err = run_json(module, argv)
    errors = document.get('errors') or []
    if document.get('command') != 'list' or rc not in (0, 3):
        module.fail_json(msg='\n'.join(errors) or 'voxalon-update list ended with status %s' % rc,
                         rc=rc, errors=errors, stderr=err)
    units = [element.get('unit') for element in document.get('units') or []]
    module.exit_json(changed=False, exit_status=rc, errors=errors,
                     ansible_facts=dict(voxalon_units=units))


if __name__ == '__main__':
    main()

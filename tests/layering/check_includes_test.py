#!/usr/bin/env python3
"""The include checker against small trees: what it must refuse and let pass."""
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

# Headers every case tree holds, one per layer and area.
BASE_TREE = {
    "src/config/settings.h": "",
    "src/log/log.h": "",
    "src/mynetlib/loop.h": '#include "log/log.h"\n',
    "src/protocol/frame.h": "",
    "src/report/sender.h": '#include "mynetlib/loop.h"\n',
    "src/link/conn.h": '#include "report/sender.h"\n#include <uv.h>\n',
    "src/session/engine.h": '#include "link/conn.h"\n#include "zeltosdk/zeltosdk.h"\n',
    "src/sdk2/api/api.h": '#include "session/engine.h"\n#include "zeltosdk/zeltosdk.h"\n',
    "include/zeltosdk/zeltosdk.h": '#include "export.h"\n',
    "include/zeltosdk/export.h": "",
    "tools/srv/server.h": '#include "protocol/frame.h"\n',
    "tests/support/testsupport/harness.h": '#include "server.h"\n#include "sdk2/api/api.h"\n',
    "tests/session/world.h": '#include "testsupport/harness.h"\n',
    "tests/session/login_test.cpp": '#include "world.h"\n#include "session/engine.h"\n',
    "tests/tools/srv/server_test.cpp": '#include "server.h"\n#include "testsupport/harness.h"\n',
    "examples/demo.cpp": "#include <zeltosdk/zeltosdk.h>\n",
}

# name | extra file | its text | the violation expected (None: clean)
CASES = [
    ("base_tree_is_clean", None, None, None),
    ("upward_include", "src/mynetlib/udp.cpp", '#include "session/engine.h"\n',
     "src/mynetlib/udp.cpp:1: mynetlib may not include src/session/engine.h"),
    ("peer_include", "src/protocol/packets.h", '#include "mynetlib/loop.h"\n',
     "protocol may not include src/mynetlib/loop.h"),
    ("angle_brackets_do_not_hide_it", "src/log/log.cpp", "#include <sdk2/api/api.h>\n",
     "log may not include src/sdk2/api/api.h"),
    ("relative_path_does_not_hide_it", "src/report/rp.cpp", '#include "../link/conn.h"\n',
     "report may not include src/link/conn.h"),
    ("public_header_below_the_api", "src/report/rp.cpp", '#include "zeltosdk/export.h"\n',
     "report may not include include/zeltosdk/export.h"),
    ("only_the_listed_public_header_for_the_engine", "src/session/x.cpp",
     '#include "zeltosdk/export.h"\n', "session may not include include/zeltosdk/export.h"),
    ("library_reaching_into_tools", "src/link/x.cpp", '#include "server.h"\n',
     "link may not include tools/srv/server.h"),
    ("library_reaching_into_tests", "src/sdk2/api/x.cpp", '#include "testsupport/harness.h"\n',
     "sdk2 may not include tests/support/testsupport/harness.h"),
    ("tools_reaching_into_tests", "tools/srv/x.cpp", '#include "testsupport/harness.h"\n',
     "tools may not include tests/support/testsupport/harness.h"),
    ("support_reaching_into_a_test_folder", "tests/support/testsupport/w.h",
     '#include "../../session/world.h"\n', "tests/support may not include tests/session/world.h"),
    ("test_folder_reaching_into_another", "tests/tools/srv/x_test.cpp",
     '#include "../../session/world.h"\n', "reaches into another test folder (tests/session/world.h)"),
    ("support_by_a_path_of_its_own", "tests/session/x_test.cpp",
     '#include "../support/testsupport/harness.h"\n',
     'tests/support/testsupport/harness.h is included as "testsupport/harness.h"'),
    ("test_file_standing_in_for_a_tool_header", "tests/tools/srv/server.h", "",
     '"server.h" in tests/tools/srv stands in for tools/srv/server.h'),
    ("example_beyond_the_public_headers", "examples/x.cpp", '#include "session/engine.h"\n',
     "examples may not include src/session/engine.h"),
    ("unknown_quoted_include", "src/link/y.cpp", '#include "nowhere.h"\n',
     'src/link/y.cpp:1: "nowhere.h" is found nowhere in the tree'),
    ("generated_header_is_config", "src/config/settings.cpp",
     '#include "zelto_build_config.h"\n', None),
    ("generated_version_header_for_every_layer", "src/protocol/login.h",
     '#include "zeltosdk/zeltosdk_version.h"\n', None),
    ("spaced_directive_is_seen", "src/config/z.cpp", '  #  include "log/log.h"\n',
     "config may not include src/log/log.h"),
]


def build_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class CheckIncludes(unittest.TestCase):
    def test_cases(self):
        for name, extra, text, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                files = dict(BASE_TREE)
                if extra:
                    files[extra] = text
                build_tree(root, files)
                check_includes.search_roots.cache_clear()
                violations, _, _ = check_includes.check(root)
                if expected is None:
                    self.assertEqual(violations, [])
                else:
                    self.assertEqual(len(violations), 1, violations)
                    self.assertIn(expected, violations[0])

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            build_tree(root, BASE_TREE)
            check_includes.search_roots.cache_clear()
            self.assertEqual(check_includes.main(["check", root]), 0)
            build_tree(root, {"src/log/bad.h": '#include "link/conn.h"\n'})
            self.assertEqual(check_includes.main(["check", root]), 1)


if __name__ == "__main__":
    unittest.main()

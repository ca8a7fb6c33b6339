"""regexp and pcre tables: substitution, dropped rules and their warnings,
negated and second patterns, IF/ENDIF blocks, surrogates, and pcre
matches that run into the engine's limits, through the table driver."""

import os
import subprocess
import sys
import tempfile
import unittest

DRIVER = os.path.join(os.environ.get("VANTREL_BUILD_DIR", "build"), "tools", "dict_driver")
TYPES = ("regexp", "pcre")


def drive(args, requests=""):
    return subprocess.run([DRIVER] + args, input=requests, capture_output=True, text=True,
                          timeout=60)


def gets(*keys):
    return "".join("get %s\n" % k for k in keys)


class RuleFileTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "rules")

    def tearDown(self):
        self.tmp.cleanup()

    def rules(self, text):
        with open(self.path, "w") as f:
            f.write(text)
        return self.path

    def lookup(self, type_, text, requests, flags=None):
        path = self.rules(text)
        args = ["-f", flags] if flags else []
        r = drive(args + ["%s:%s" % (type_, path)], requests)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), r.stderr.splitlines()

    def warning(self, type_, line, text):
        return "dict_driver: warning: %s map %s, line %d: %s" % (type_, self.path, line, text)

    def test_substitution(self):
        for type_ in TYPES:
            with self.subTest(type=type_):
                out, err = self.lookup(type_, "/^(a+)(b*)$/ ${2}x$1\n/^d/ $$\n/^e/ a$$b\n",
                                       gets("aab", "aa", "d", "e", "c"))
                self.assertEqual(out, ["aab=bxaa", "aa=xaa", "d=$", "e=a$b", "c: not found"])
                self.assertEqual(err, [])

                # Under fold_mul the groups come from the lower-cased key.
                out, _ = self.lookup(type_, "/^(.*)@(.*)$/ $2 $1\n", gets("Joe@Example.COM"),
                                     flags="fold_mul")
                self.assertEqual(out, ["Joe@Example.COM=example.com joe"])
                out, _ = self.lookup(type_, "/^(.*)@(.*)$/ $2 $1\n", gets("Joe@Example.COM"))
                self.assertEqual(out, ["Joe@Example.COM=Example.COM Joe"])

    def test_dropped_rules(self):
        cases = [
            ("/^(a+)$/ $2", 'out of range replacement index "2": skipping this rule'),
            ("!/^a/ $1", "$number found in negative match replacement text: skipping this rule"),
            ("/^(a)/ $x", 'non-numeric replacement index "x"'),
            ("/^(a)/ $0", None),  # the index-0 word differs, below
            ("/^(a)/ ${1", "bad replacement syntax: skipping this rule"),
            ("/^a/q yes", 'unknown regexp option "q": skipping this rule'),
            ("!  ", "no regexp: skipping this rule"),
        ]
        zero = {"regexp": 'out-of-range replacement index "0"',
                "pcre": 'out of range replacement index "0"'}
        for type_ in TYPES:
            for rule, warning in cases:
                with self.subTest(type=type_, rule=rule):
                    out, err = self.lookup(type_, rule + "\n/./ fallback\n", gets("aa"))
                    self.assertEqual(out, ["aa=fallback"])
                    self.assertIn(self.warning(type_, 1, warning or zero[type_]), err)

                with self.subTest(type=type_, what="no closing delimiter"):
                    out, err = self.lookup(type_, "/^a yes\n/./ fallback\n", gets("a"))
                    self.assertEqual(out, ["a=fallback"])
                    verb = "skipping" if type_ == "regexp" else "ignoring"
                    self.assertEqual(err, [self.warning(
                        type_, 1, 'no closing regexp delimiter "/": %s this rule' % verb)])

    def test_no_regsub_and_negated_rules(self):
        for type_ in TYPES:
            with self.subTest(type=type_):
                out, err = self.lookup(type_, "/^(a)/ $1\n!/^a/ OK\n", gets("ab", "b"),
                                       flags="no_regsub")
                self.assertEqual(out, ["ab: not found", "b=OK"])
                self.assertEqual(err, [self.warning(
                    type_, 1, "regular expression substitution is not allowed: skipping this rule")])

    def test_trailing_backslash(self):
        # regexp ends the expression at the backslash; pcre finds no delimiter.
        out, err = self.lookup("regexp", "/abc\\\n", gets("xabc", "ab"))
        self.assertEqual(out, ["xabc=", "ab: not found"])
        self.assertEqual(err, [self.warning("regexp", 1, "using empty replacement string")])

        out, err = self.lookup("pcre", "/abc\\\n", gets("xabc"))
        self.assertEqual(out, ["xabc: not found"])
        self.assertEqual(err, [self.warning(
            "pcre", 1, 'no closing regexp delimiter "/": ignoring this rule')])

        out, err = self.lookup("pcre", "/abc/\n", gets("abc"))
        self.assertEqual(out, ["abc="])
        self.assertEqual(err, ["dict_driver: warning: %s, line 1: no replacement text: "
                               "using empty string" % self.path])

    def test_second_pattern(self):
        out, err = self.lookup("regexp", "/^a/!/^ab/ yes\n", gets("ac", "abc", "b"))
        self.assertEqual(out, ["ac=yes", "abc: not found", "b: not found"])
        self.assertEqual(err, [])
        # With a blank before "!" the rest is the result text.
        out, _ = self.lookup("regexp", "/^a/ !/^ab/ yes\n", gets("abc"))
        self.assertEqual(out, ["abc=!/^ab/ yes"])
        # pcre has no second pattern.
        out, err = self.lookup("pcre", "/^a/!/^ab/ yes\n", gets("ac"))
        self.assertEqual(out, ["ac: not found"])
        self.assertEqual(err, [self.warning("pcre", 1,
                                            'unknown regexp option "!": skipping this rule')])

    def test_case_option(self):
        for type_ in TYPES:
            with self.subTest(type=type_):
                out, _ = self.lookup(type_, "/ABC/i exact\n/ABC/ any\n", gets("abc", "ABC"))
                self.assertEqual(out, ["abc=any", "ABC=exact"])

    def test_if_blocks(self):
        text = ("IF /a/\n"
                "IF /b/\n"
                "/c/ r\n"
                "ENDIF\n"
                "/d/ ad\n"
                "ENDIF\n"
                "!/a/ not-a\n")
        for type_ in TYPES:
            with self.subTest(type=type_):
                out, err = self.lookup(type_, text, gets("abc", "ac", "adc", "bcd", "ab"))
                self.assertEqual(out, ["abc=r", "ac: not found", "adc=ad", "bcd=not-a",
                                       "ab: not found"])
                self.assertEqual(err, [])

    def test_if_block_mistakes(self):
        for type_ in TYPES:
            with self.subTest(type=type_, what="indented rule"):
                out, err = self.lookup(type_, "IF /a/\n  /b/ r\nENDIF\n/./ any\n",
                                       gets("ab", "x"))
                self.assertEqual(out, ["ab=any", "x=any"])
                self.assertEqual(err, [
                    self.warning(type_, 2, 'ignoring extra text after IF statement: "/b/ r"'),
                    self.warning(type_, 2,
                                 "do not prepend whitespace to statements between IF and ENDIF"),
                ])

            with self.subTest(type=type_, what="stray ENDIF, missing ENDIF"):
                out, err = self.lookup(type_, "ENDIF\nendif x\nIF /a/\n/b/ r\nbogus\n",
                                       gets("ab", "b"))
                self.assertEqual(out, ["ab=r", "b: not found"])
                self.assertEqual(err, [
                    self.warning(type_, 1, "ignoring ENDIF without matching IF"),
                    self.warning(type_, 2, "ignoring ENDIF without matching IF"),
                    self.warning(type_, 5, "ignoring unrecognized request"),
                    self.warning(type_, 5, "more IFs than ENDIFs"),
                ])

            with self.subTest(type=type_, what="text after ENDIF"):
                out, err = self.lookup(type_, "IF /a/\n/b/ r\nendif junk\n/./ any\n",
                                       gets("b"))
                self.assertEqual(out, ["b=any"])
                self.assertEqual(err, [self.warning(type_, 3, "ignoring extra text after ENDIF")])

    def test_dropped_if_skips_its_block(self):
        # Its rules do not apply to every key; the ENDIF still closes it.
        text = ("IF /a(/\n"
                "/./ inner\n"
                "IF /b/\n"
                "/./ innermost\n"
                "ENDIF\n"
                "ENDIF\n"
                "IF /^x/q\n"
                "/./ other\n"
                "ENDIF\n"
                "/./ outer\n")
        for type_ in TYPES:
            with self.subTest(type=type_):
                out, err = self.lookup(type_, text, gets("a(b", "xb"))
                self.assertEqual(out, ["a(b=outer", "xb=outer"])
                self.assertEqual(len(err), 2, err)
                self.assertIn(self.warning(type_, 7,
                                           'unknown regexp option "q": skipping this rule'), err)

    def test_surrogates(self):
        path = self.rules("/./ x\n")
        for type_ in TYPES:
            with self.subTest(type=type_, what="read-write"):
                r = drive(["-s", "-w", "%s:%s" % (type_, path)], gets("k"))
                self.assertEqual(r.stdout, "k: error\n")
                self.assertIn("dict_driver: error: %s:%s map requires O_RDONLY access mode"
                              % (type_, path), r.stderr)
            with self.subTest(type=type_, what="unreadable"):
                missing = os.path.join(self.tmp.name, "missing")
                r = drive(["-s", "%s:%s" % (type_, missing)], gets("k"))
                self.assertEqual(r.stdout, "k: error\n")
                self.assertIn("dict_driver: error: open %s: No such file or directory" % missing,
                              r.stderr)
                r = drive(["%s:%s" % (type_, missing)], gets("k"))
                self.assertEqual(r.returncode, 1)

    def test_pcre_engine_limits(self):
        # Catastrophic backtracking runs into the match limit; a deep
        # repetition over a long key into the recursion limit, where the
        # stack would otherwise overflow. Both are warnings.
        cases = [
            ("/(a+)+$/", "a" * 30 + "b", "matched text exceeds buffer limit"),
            ("/^(a|b)*$/", "ab" * 5120, "unknown re_exec error: -21"),
        ]
        for pattern, key, warning in cases:
            with self.subTest(pattern=pattern):
                out, err = self.lookup("pcre", "%s first\n/./ next\n" % pattern, gets(key))
                self.assertEqual(out, [key + "=next"])
                self.assertEqual(err, [self.warning("pcre", 1, warning)])
        # A key that is not UTF-8 for a pattern in UTF-8 mode.
        r = subprocess.run([DRIVER, "pcre:" + self.rules("/(*UTF8)^a/ utf8\n/./ next\n")],
                           input=b"get a\xff\nget a\xc3\xa9\n", capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [b"a\xff=next", b"a\xc3\xa9=utf8"])
        self.assertEqual(r.stderr.decode().splitlines(), [
            self.warning("pcre", 1, "bad UTF-8 sequence in search string")])
        # The same in an IF: the block is not entered.
        out, err = self.lookup("pcre", "IF /^(a|b)*$/\n/./ inner\nENDIF\n/./ outer\n",
                               gets("ab" * 5120))
        self.assertEqual(out, ["ab" * 5120 + "=outer"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""Our own profile reader against GetPrivateProfileStringA.

helpers/profile_query.exe (under Wine) and the same program built natively
over our reader (PROFILE_QUERY_NATIVE) answer one plan of lookups over the
same files; every answer must be the same byte for byte. The files are the
hand-made ones in tests/runner/profile_corpus/ with the example script, asked
every spelling of every section for every key, and a seeded set of generated
ones (profile_corpus.py). PROFILE_CORPUS_SEED and PROFILE_CORPUS_FILES choose
another or a larger generated set; a failing run keeps its files and plan in
the scratch folder it names.

Not compared, because Wine there differs from Windows: a file that begins
with a UTF-8 byte-order mark (Wine reads it as UTF-8; Windows takes the mark
as part of the first line, which the host tests cover).
"""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import profile_corpus  # noqa: E402

CORPUS = os.path.join(HERE, "..", "profile_corpus")
EXAMPLE = os.path.join(HERE, "..", "..", "..", "examples", "Tarvolin.ini")
SEED = int(os.environ.get("PROFILE_CORPUS_SEED", "1147269787"))
GENERATED = int(os.environ.get("PROFILE_CORPUS_FILES", "300"))

wine = None


def setUpModule():
    global wine
    wine = harness.WineSession("profile_reader", display=False)
    wine.start()


def tearDownModule():
    wine.stop()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def hand_made():
    files = [(name, read(os.path.join(CORPUS, name)))
             for name in sorted(os.listdir(CORPUS)) if name.endswith(".ini")]
    return files + [("example_Tarvolin.ini", read(EXAMPLE))]


class ProfileReaderAgreesWithTheWindowsReader(unittest.TestCase):
    def compare(self, label, files, thorough):
        folder = "C:\\profile\\" + label
        for name, data in files:
            wine.write_file(folder + "\\" + name, data)
        plan, answers = profile_corpus.plan(files, seed=SEED, thorough=thorough)
        wine.write_file(folder + ".plan", plan.encode())
        started = time.monotonic()
        windows = wine.wine(wine.helper("profile_query"), folder, folder + ".plan", timeout=300)
        seconds = time.monotonic() - started
        self.assertEqual(windows.returncode, 0, windows.stderr)
        ours = subprocess.run([os.environ["PROFILE_QUERY_NATIVE"], wine.unix_path(folder),
                               wine.unix_path(folder + ".plan")], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True)
        expected = windows.stdout.splitlines()
        actual = ours.stdout.decode("latin-1").splitlines()
        print(f"{label}: {len(files)} files, {answers} answers, {seconds:.1f} s under Wine",
              file=sys.stderr)
        self.assertEqual(len(expected), answers + len(files), "the Windows side answered every lookup")
        self.assertEqual(len(actual), len(expected), "our side answered every lookup")
        differences, current = [], None
        for windows_line, our_line in zip(expected, actual):
            if windows_line.startswith("file "):
                current = windows_line
            elif windows_line != our_line:
                differences.append(f"{current}\n  windows: {windows_line}\n  ours:    {our_line}")
        self.assertEqual(differences[:20], [],
                         f"{len(differences)} answers differ; files and plan in {wine.unix_path(folder)}")

    def test_hand_made_files_every_spelling(self):
        self.compare("hand", hand_made(), thorough=True)

    def test_generated_files(self):
        self.compare(f"seed{SEED}", profile_corpus.generate(SEED, GENERATED), thorough=False)


if __name__ == "__main__":
    unittest.main()

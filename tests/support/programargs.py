"""The command line of the tests that run a program of ours from Python:

    TEST.py [--emulator RUNNER... --] PROGRAM [unittest arguments]
"""
import os


def take_program(argv):
    """Takes [--emulator RUNNER... --] PROGRAM out of argv (after argv[0], so
    that unittest gets the rest); returns the command that runs the program
    and whether it runs through an emulator (Wine, for the Windows builds)."""
    command = []
    emulated = argv[1] == "--emulator"
    if emulated:
        argv.pop(1)
        while argv[1] != "--":
            command.append(argv.pop(1))
        argv.pop(1)
    command.append(os.path.abspath(argv.pop(1)))
    return command, emulated

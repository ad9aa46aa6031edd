# Reads each .env file named on the command line as a Python program loads
# one, with python-dotenv's dotenv_values (Debian's python3-dotenv), and
# prints a JSON list of what each gave.
import json
import logging
import sys

from dotenv import dotenv_values

# Lines it cannot parse are logged and skipped; what it gave is what counts.
logging.disable(logging.CRITICAL)
print(json.dumps([dotenv_values(path) for path in sys.argv[1:]]))

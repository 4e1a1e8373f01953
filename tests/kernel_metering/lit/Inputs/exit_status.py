"""exit_status.py STATUS COMMAND...: runs COMMAND and succeeds only when it
ends with exit status STATUS (lit's `not` accepts any non-zero status)."""
import subprocess
import sys

status = subprocess.run(sys.argv[2:]).returncode
if status != int(sys.argv[1]):
    sys.exit(f"{sys.argv[2]} ended with status {status}, not {sys.argv[1]}")

"""`python -m kavrine_cli`: the same as the `kavrine` command."""

import sys

from ._cli import main

sys.exit(main())

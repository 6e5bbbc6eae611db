"""Tests of the `kavrine` command line, one file per subcommand (errors and output files of all
subcommands in their own)."""

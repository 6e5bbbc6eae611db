"""One module per subcommand, in the order of `kavrine --help`: each defines `add_parser`, which
adds its options (mostly the shared ones of kavrine_cli._options), and `run(args, ctx)`, which
checks its outputs, does the work and writes the results."""

from . import align, dist, info, pairs, paste, profile, screen, search, sketch, tree

COMMANDS = (sketch, dist, tree, info, paste, search, screen, pairs, align, profile)

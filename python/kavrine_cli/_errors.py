"""The one error type of the command line: a message shown as one line, exit status 2."""


class CliError(Exception):
    """A failure the user can act on; its text is printed alone on standard error."""

    def __init__(self, message: str) -> None:
        super().__init__(" ".join(message.split("\n")))
        self.message = str(self.args[0])

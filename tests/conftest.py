import pytest

from helpers import internal_failure_class


@pytest.fixture(scope="session")
def internal_failure():
    """The module's internal-failure exception class (it is not a module attribute)."""
    return internal_failure_class()

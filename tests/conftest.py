import pytest

import kavrine


@pytest.fixture(scope="session")
def internal_failure():
    """The module's internal-failure exception class (it is not a module attribute)."""
    try:
        kavrine.kmer_profile_json(b"", 0)
    except BaseException as exc:  # noqa: B036 - the class derives from BaseException on purpose
        return type(exc)
    raise AssertionError("k = 0 did not fail")

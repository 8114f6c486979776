# The suites that run only on Windows (under Wine).

// Keeps the test-support library non-empty while its sources land.

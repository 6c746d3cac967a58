// Keeps the core object library non-empty while its sources land.

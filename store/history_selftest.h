#pragma once
// Step 7 of "--self-test": the history store in a temporary folder. 1 when it passes.
int selftest_history(void);

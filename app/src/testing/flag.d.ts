// True in the desktop tests' build of the page, which carries the test hook.
declare const __QUORVEL_TEST_HOOK__: boolean;

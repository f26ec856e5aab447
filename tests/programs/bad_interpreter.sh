#!/nonexistent/interpreter
# Names an interpreter that does not exist: starting it must fail.

#!/nonexistent/interpreter
# SPDX-License-Identifier: Apache-2.0
# Names an interpreter that does not exist: starting it must fail.

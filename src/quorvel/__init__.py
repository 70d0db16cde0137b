"""quorvel: China A-share market analysis as C++ extension modules."""
import os as _os
try:   # the folder that "" and relative entries of sys.path named as the package was imported
    _imported_in = _os.getcwd()
except OSError:   # removed by then: those entries named nothing
    _imported_in = None

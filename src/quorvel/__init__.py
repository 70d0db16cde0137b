"""quorvel: China A-share market analysis as C++ extension modules."""

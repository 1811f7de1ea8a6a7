// Dense matrix and vector types of the model library: Boost uBLAS, the matrix
// column-major so that its storage can be handed to LAPACK as it is.
#ifndef HRPUTIL_UBLASCOMMONTYPES_H_INCLUDED
#define HRPUTIL_UBLASCOMMONTYPES_H_INCLUDED

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

namespace hrp {

typedef boost::numeric::ublas::matrix<double, boost::numeric::ublas::column_major> dmatrix;
typedef boost::numeric::ublas::vector<double> dvector;
typedef boost::numeric::ublas::identity_matrix<double> didentity;
typedef boost::numeric::ublas::zero_matrix<double> dzeromatrix;
typedef boost::numeric::ublas::zero_vector<double> dzerovector;

} // namespace hrp

#endif
